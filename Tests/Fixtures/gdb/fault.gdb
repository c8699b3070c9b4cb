# Runs from the image's entry into its fault, shows it, and lets the boot
# end.
continue
printf "qorvr-test stopped at %#lx\n", $pc
continue
