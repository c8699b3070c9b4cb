# Steps line by line from the image's entry through the library
# constructors, whose code reads CMOS, PCI configuration and the super-I/O
# by port I/O, into the driver's entry.
next
next
next
next
next
next
next
next
next
next
printf "qorvr-test stepped\n"
bt 1
continue
