# Stops at the driver's entry, shows where it is, and prints the setting
# word the entry left once it has returned (the consumer's first call into
# the image, GetVersion, comes after the entry's return).
break QorCpuVrDxeEntryPoint
continue
bt
break QorCpuVrGetVersion
continue
printf "qorvr-test mSelectedSetting 0x%04X\n", mSelectedSetting
continue
