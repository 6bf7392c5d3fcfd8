# The seat's user logs out: that user loses access, plugdev keeps it.
wait_seat_user
install_package
plug_settled
expect_reads seat seatuser
end_seat_session
show_node
expect_refused seat_after seatuser
expect_reads group groupuser
expect_refused other otheruser
