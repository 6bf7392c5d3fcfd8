# Installing over the installed package keeps access for both users.
wait_seat_user
install_package
plug_settled
expect_access_as_installed
reinstall_package
settle
expect_access_as_installed
