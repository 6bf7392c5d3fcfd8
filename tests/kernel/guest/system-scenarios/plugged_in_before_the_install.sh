# A scale plugged in before the package is installed: once installed, the
# seat's user and plugdev read at once, with no replug, and the third user
# may not.
wait_seat_user
plug_settled
install_package
expect_access_as_installed
