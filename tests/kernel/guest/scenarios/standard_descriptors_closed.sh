# Started with standard input, output or error closed (`>&-`, or by a
# supervisor), or all three: a closed one is /dev/null while the program
# runs, never a descriptor the libraries opened (libusb's eventfd would take
# standard output's lines), and the program reads the scale and ends at
# Ctrl+C in order, giving it back to usbhid.
plug
for closed in 0 1 2 "0 1 2"; do
  CLOSED=$closed start reader
  wait_for "the program to be armed (closed: $closed)" is_armed reader
  expect_unbound "while reading (closed: $closed)"
  pid=$(program_pid reader)
  for fd in 0 1 2; do
    link=$(readlink "/proc/$pid/fd/$fd")
    case " $closed " in
      *" $fd "*) expected=/dev/null ;;
      *) expected=$link ;;
    esac
    [ "$fd" != 1 ] || [ "$expected" = /dev/null ] || expected=/tmp/reader.out
    [ "$fd" != 2 ] || [ "$expected" = /dev/null ] || expected=/tmp/reader.err
    [ "$link" = "$expected" ] ||
      fail "descriptor $fd is $link, expected $expected (closed: $closed)"
  done
  case " $closed " in
    *" 1 "*)
      send 1000
      interrupt reader
      wait_exit reader
      expect_status reader "exit 0"
      ;;
    *)
      wait_connected reader
      send 1000
      wait_lines reader 1
      interrupt reader
      wait_exit reader
      expect_ended reader "exit 0" "$CONNECTED" "$(weight 95.2)" "$FAREWELL"
      ;;
  esac
  expect_bound_again "after Ctrl+C (closed: $closed)"
done
