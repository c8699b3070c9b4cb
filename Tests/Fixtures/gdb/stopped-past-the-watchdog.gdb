# Stays stopped at the driver's entry for longer than the boot's watchdog
# and the parent's wall-clock bound allow a running boot.
break QorCpuVrDxeEntryPoint
continue
shell sleep 3
continue
