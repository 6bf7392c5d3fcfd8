# A scale plugged in after the install: the rule applies as it appears.
wait_seat_user
install_package
plug_settled
expect_access_as_installed
