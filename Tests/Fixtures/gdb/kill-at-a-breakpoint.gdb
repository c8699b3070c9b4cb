# Runs from the image's entry to a breakpoint in a function the entry
# calls, shows gdb's backtrace there and ends the boot at it.
break GetPlatformId
continue
bt
kill
