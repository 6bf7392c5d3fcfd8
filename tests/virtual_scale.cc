/*
 * Plays the device side of a USB scale by answering the usbdevfs ioctls that umockdev takes from
 * the program. Control transfers are answered when submitted, while interrupt-IN URBs wait in
 * in_flight_ until a report in pending_ is due. Both end in completed_, from which a reap hands
 * them back. No timer runs: due reports move only when the program reaps. Test threads queue
 * reports and read the log while umockdev's worker serves ioctls, so mutex_ guards the queues, the
 * log and the unplugged flag.
 */
#include "virtual_scale.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace virtual_scale {
namespace {

// The device descriptor announces these indexes and StringDescriptor answers them, so both must
// use the same values. Index 0 is taken by the language list.
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr std::uint8_t kInterruptInEndpoint = 0x81;

// A vendor-defined collection of one input report of `length` bytes.
std::vector<std::uint8_t> ReportDescriptor(std::uint8_t length) {
  // Only one byte depends on the length, so the descriptor is 21 bytes long whatever the report
  // size.
  return {0x06, 0x00, 0xFF, 0x09, 0x01,   0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
          0x00, 0x75, 0x08, 0x95, length, 0x09, 0x01, 0x81, 0x02, 0xC0};
}

// Feeds both the sysfs description and the control answers, so the two views of the device agree.
// Ids go out low byte first: 0x1446 becomes 0x46, 0x14.
std::vector<std::uint8_t> DeviceDescriptor(const ScaleOptions& options) {
  return {0x12,
          0x01,
          0x00,
          0x02,
          0x00,
          0x00,
          0x00,
          0x08,
          static_cast<std::uint8_t>(options.vendor_id & 0xFF),
          static_cast<std::uint8_t>(options.vendor_id >> 8),
          static_cast<std::uint8_t>(options.product_id & 0xFF),
          static_cast<std::uint8_t>(options.product_id >> 8),
          0x00,
          0x01,
          kStringManufacturer,
          kStringProduct,
          kStringSerial,
          0x01};
}

// Configuration, HID interface, HID class descriptor, interrupt-IN endpoint.
std::vector<std::uint8_t> ConfigurationDescriptor(std::uint8_t report_length) {
  // Measured, not written out, so the size announced here matches what AnswerControl returns for
  // the HID report descriptor.
  const auto descriptor_length =
      static_cast<std::uint8_t>(ReportDescriptor(report_length).size());
  // clang-format off
  return {0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
          0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00,
          0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, descriptor_length, 0x00,
          0x07, 0x05, kInterruptInEndpoint, 0x03, report_length, 0x00, 0x0A};
  // clang-format on
}

// An unknown index gives an empty vector, which AnswerControl turns into a stall.
std::vector<std::uint8_t> StringDescriptor(std::uint8_t index, int devnum) {
  if (index == 0) return {0x04, 0x03, 0x09, 0x04};  // US English
  std::string text;
  switch (index) {
    case kStringManufacturer:
      text = "Virtual Scales";
      break;
    case kStringProduct:
      text = "Virtual USB Scale";
      break;
    case kStringSerial:
      text = "VS" + std::to_string(devnum);
      break;
    default:
      return {};
  }
  // The first byte counts the whole descriptor: 14 characters give 2 + 28 = 30. Text beyond 126
  // characters would overflow it.
  std::vector<std::uint8_t> descriptor = {
      static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  // USB strings are UTF-16LE; a zero high byte is enough only while the text is ASCII.
  for (const char c : text) {
    descriptor.push_back(static_cast<std::uint8_t>(c));
    descriptor.push_back(0);
  }
  return descriptor;
}

// Device nodes and DEVNUM use the padded form, 2 becoming "002"; the devnum attribute in
// Description stays unpadded.
std::string ThreeDigits(int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", number);
  return digits;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  char pair[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

}  // namespace

bool InMockEnvironment() { return umockdev_in_mock_environment() != FALSE; }

Report ScaleReport(std::uint16_t raw, std::size_t length) {
  Report report = {0x03,
                   0x04,
                   0x0B,
                   0x00,
                   static_cast<std::uint8_t>(raw & 0xFF),
                   static_cast<std::uint8_t>(raw >> 8),
                   0x00,
                   0x00};
  // Shortening can cut into the reading: raw 0x1234 at length 5 keeps 0x34 and loses 0x12. Lengths
  // above 8 are padded with zeros.
  report.resize(length, 0x00);
  return report;
}

// One URB the program submitted: copies of its struct and data buffer in
// umockdev's keeping, written back to the program when it is reaped.
struct VirtualScale::Urb {
  // Both pointers are references this struct owns. The buffer stays null for a transfer without
  // data, so users of it check first.
  UMockdevIoctlData* urb = nullptr;
  UMockdevIoctlData* buffer = nullptr;
  // Reap leaves the URB in completed_ until this time, which is how a slow answer is imitated
  // without blocking the worker.
  Clock::time_point ready_at{};

  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (urb != nullptr) g_object_unref(urb);
  }
  usbdevfs_urb& fields() const {
    return *reinterpret_cast<usbdevfs_urb*>(urb->data);
  }
  // Status follows the kernel's convention: 0 or a negative errno. It is const because it changes
  // the copy behind the pointer, not this struct.
  void Finish(int status, int actual_length) const {
    fields().status = status;
    fields().actual_length = actual_length;
  }
};

VirtualScale::VirtualScale(int devnum, ScaleOptions options)
    : devnum_(devnum),
      options_(options),
      devnode_("/dev/bus/usb/001/" + ThreeDigits(devnum)),
      handler_(umockdev_ioctl_base_new()) {
  // The handler keeps a raw pointer to this object, so the scale must stay at one address for as
  // long as it is connected.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
}

VirtualScale::~VirtualScale() {
  // Dropping our reference need not destroy the handler if another holder remains; disconnecting
  // first keeps it from calling into a destroyed scale.
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
}

std::string VirtualScale::Description() const {
  // The first scale, devnum 2, becomes port 1: sysfs name "1-1" and node /dev/bus/usb/001/002.
  const int port = devnum_ - 1;
  const std::string name = "1-" + std::to_string(port);
  char ids[32];
  std::snprintf(ids, sizeof ids, "%04x/%04x/100", options_.vendor_id,
                options_.product_id);
  // The sysfs descriptors attribute holds the device descriptor directly followed by the
  // configuration, in that order.
  std::vector<std::uint8_t> descriptors = DeviceDescriptor(options_);
  const std::vector<std::uint8_t> configuration =
      ConfigurationDescriptor(options_.report_length);
  descriptors.insert(descriptors.end(), configuration.begin(),
                     configuration.end());
  const std::string num = ThreeDigits(devnum_);
  return "P: /devices/pci0000:00/0000:00:14.0/usb1/" + name +
         "\nN: bus/usb/001/" + num +
         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device" +
         "\nE: DEVNAME=" + devnode_ + "\nE: BUSNUM=001\nE: DEVNUM=" + num +
         "\nE: PRODUCT=" + ids +
         "\nA: busnum=1\nA: devnum=" + std::to_string(devnum_) +
         "\nA: devpath=" + std::to_string(port) +
         "\nA: speed=12\nA: bConfigurationValue=1" +
         "\nH: descriptors=" + Hex(descriptors) + "\n";
}

// Delays count from each call, not from the previous report. After one report at 500 ms, another
// sent at once with 100 ms is also due at 500 ms.
void VirtualScale::Send(Report report, std::chrono::milliseconds after) {
  const std::lock_guard lock(mutex_);
  Clock::time_point due = Clock::now() + after;
  // Kept in order: a report is never due before the one queued ahead of it.
  if (!pending_.empty()) due = std::max(due, pending_.back().due);
  pending_.push_back({std::move(report), due});
}

// With first 50 ms and spacing 100 ms, three readings fall due at about 50, 150 and 250 ms. Send
// takes the lock for each one, so it must not be held here.
void VirtualScale::SendEvery(const std::vector<std::uint16_t>& raws,
                             std::chrono::milliseconds spacing,
                             std::chrono::milliseconds first) {
  std::chrono::milliseconds after = first;
  for (const std::uint16_t raw : raws) {
    Send(ScaleReport(raw), after);
    after += spacing;
  }
}

// Waiting URBs are not finished here; the next Reap ends them through DeliverDue. Those already in
// completed_ keep their results and can still be reaped.
void VirtualScale::Unplug() {
  const std::lock_guard lock(mutex_);
  unplugged_ = true;
  pending_.clear();
}

DeviceLog VirtualScale::Log() const {
  const std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Clock::time_point> VirtualScale::DeliveryTimes() const {
  const std::lock_guard lock(mutex_);
  return delivery_times_;
}

bool VirtualScale::IsReading() const {
  const std::lock_guard lock(mutex_);
  // A report that has come due still leaves its URB here until the program reaps.
  return !in_flight_.empty();
}

// Static because GObject calls a plain function; self is the pointer given at connection. TRUE
// tells umockdev that the request was handled.
int VirtualScale::OnIoctl(UMockdevIoctlBase* /*handler*/,
                          UMockdevIoctlClient* client, void* self) {
  static_cast<VirtualScale*>(self)->HandleIoctl(client);
  return TRUE;
}

// Runs on umockdev's worker thread.
void VirtualScale::HandleIoctl(UMockdevIoctlClient* client) {
  // Each path below must complete the client exactly once, here or in Submit, Reap or Discard, or
  // the program's ioctl would not get its one answer.
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, nullptr);
      if (caps != nullptr) {
        // Zero means no optional usbfs features, so libusb does not rely on any that are not
        // emulated.
        const std::uint32_t none = 0;
        std::memcpy(caps->data, &none, sizeof none);
        g_object_unref(caps);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      const std::lock_guard lock(mutex_);
      // Counts attempts, including those refused with claim_errno.
      ++log_.claims;
      if (options_.claim_errno != 0) {
        umockdev_ioctl_client_complete(client, -1, options_.claim_errno);
      } else {
        umockdev_ioctl_client_complete(client, 0, 0);
      }
      return;
    }
    case USBDEVFS_RELEASEINTERFACE: {
      const std::lock_guard lock(mutex_);
      ++log_.releases;
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      // No kernel driver is bound, so there is nothing to detach.
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return;
    case USBDEVFS_SUBMITURB:
      Submit(client);
      return;
    // Both forms share one path that answers EAGAIN when nothing is ready, so the worker thread
    // never sleeps here.
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client);
      return;
    case USBDEVFS_DISCARDURB:
      Discard(client);
      return;
    // Accepted without touching any queue: a reset neither drops reports nor ends waiting URBs.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return;
  }
}

void VirtualScale::Submit(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  auto urb = std::make_unique<Urb>();
  urb->urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urb->urb == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  const usbdevfs_urb& fields = urb->fields();
  if (fields.buffer_length > 0) {
    urb->buffer = umockdev_ioctl_data_resolve(
        urb->urb, offsetof(usbdevfs_urb, buffer),
        static_cast<std::size_t>(fields.buffer_length), nullptr);
  }
  const std::lock_guard lock(mutex_);
  // Checked under the same lock as Unplug, so no URB can join the queue after the device has gone.
  // Returning destroys the Urb and releases its copies.
  if (unplugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  if (fields.type == USBDEVFS_URB_TYPE_CONTROL) {
    // Has to run before the move below empties the pointer.
    AnswerControl(*urb);
    completed_.push_back(std::move(urb));
  } else if (fields.type == USBDEVFS_URB_TYPE_INTERRUPT &&
             fields.endpoint == kInterruptInEndpoint) {
    ++log_.interrupt_submits;
    in_flight_.push_back(std::move(urb));
  } else {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  // Success only means the URB was accepted; its outcome, even a stall, reaches the program
  // through a reap.
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Needs mutex_.
void VirtualScale::AnswerControl(Urb& urb) {
  urb.ready_at = Clock::now();
  // A control buffer starts with the 8-byte setup packet and the data follows it, so anything
  // shorter cannot hold a request.
  if (urb.buffer == nullptr || urb.buffer->data_len < 8) {
    urb.Finish(-EPIPE, 0);
    return;
  }
  const std::uint8_t* setup = urb.buffer->data;
  const std::uint8_t request_type = setup[0];
  const std::uint8_t request = setup[1];
  const std::uint8_t index = setup[2];
  const std::uint8_t descriptor_type = setup[3];
  // Little-endian: bytes 0x12, 0x00 ask for 18 bytes.
  const int length = setup[6] | (setup[7] << 8);
  std::vector<std::uint8_t> answer;
  if (request == 0x06 && request_type == 0x80) {  // GET_DESCRIPTOR, device
    if (descriptor_type == 0x01) answer = DeviceDescriptor(options_);
    if (descriptor_type == 0x02)
      answer = ConfigurationDescriptor(options_.report_length);
    if (descriptor_type == 0x03) {
      answer = StringDescriptor(index, devnum_);
      // Moves only the ready time, so other transfers can still complete while this one is held
      // back.
      urb.ready_at += options_.string_delay;
    }
  } else if (request == 0x06 && request_type == 0x81 &&
             descriptor_type == 0x22) {  // GET_DESCRIPTOR, HID report
    answer = ReportDescriptor(options_.report_length);
  }
  if (answer.empty()) {
    urb.Finish(-EPIPE, 0);  // stall
    return;
  }
  // The answer is cut to the smallest of what was asked, what fits and what exists. Asking for 9
  // bytes of the 34-byte configuration with a 17-byte buffer copies 9.
  const int room = std::min(length, urb.buffer->data_len - 8);
  const int copied = std::min(room, static_cast<int>(answer.size()));
  std::memcpy(urb.buffer->data + 8, answer.data(),
              static_cast<std::size_t>(copied));
  // The count leaves out the setup packet, as usbfs reports it.
  urb.Finish(0, copied);
}

// Needs mutex_.
void VirtualScale::DeliverDue() {
  // Pairs the oldest waiting URB with the oldest due report, one to one. With two URBs and three
  // due reports, two are delivered and the third waits for another submit. Once unplugged, the
  // loop empties in_flight_ instead.
  const Clock::time_point now = Clock::now();
  while (!in_flight_.empty()) {
    Urb& urb = *in_flight_.front();
    if (unplugged_) {
      urb.Finish(-ESHUTDOWN, 0);
    } else if (!pending_.empty() && pending_.front().due <= now) {
      const Report& report = pending_.front().bytes;
      // A report longer than the buffer is cut to fit; an empty one still completes the URB, with
      // length 0.
      const int room = urb.buffer != nullptr ? urb.buffer->data_len : 0;
      const int copied = std::min(room, static_cast<int>(report.size()));
      if (copied > 0) {
        std::memcpy(urb.buffer->data, report.data(),
                    static_cast<std::size_t>(copied));
      }
      urb.Finish(0, copied);
      // Only now, because report refers into this element until the copy is done.
      pending_.pop_front();
      ++log_.reports_delivered;
      delivery_times_.push_back(now);
    } else {
      return;
    }
    urb.ready_at = now;
    completed_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
  }
}

void VirtualScale::Reap(UMockdevIoctlClient* client) {
  const std::lock_guard lock(mutex_);
  // Must come first: nothing else moves due reports into completed_.
  DeliverDue();
  // Read after DeliverDue, so that URBs it has just stamped already count as ready.
  const Clock::time_point now = Clock::now();
  // Searches past the front, so a delayed string answer does not hold up a later URB that is
  // ready.
  const auto ready = std::find_if(
      completed_.begin(), completed_.end(),
      [now](const std::unique_ptr<Urb>& urb) { return urb->ready_at <= now; });
  if (ready == completed_.end()) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return;
  }
  // Keeps the URB alive past the erase, until its results have been handed to the client.
  const std::unique_ptr<Urb> urb = std::move(*ready);
  completed_.erase(ready);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* slot =
      umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  umockdev_ioctl_data_set_ptr(slot, 0, urb->urb);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
}

void VirtualScale::Discard(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Here the ioctl argument is itself the URB's address in the program. Starting from zero leaves
  // the upper bytes clear if fewer are supplied.
  unsigned long address = 0;
  std::memcpy(
      &address, arg->data,
      std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
  const std::lock_guard lock(mutex_);
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                  [address](const std::unique_ptr<Urb>& urb) {
                                    return urb->urb->client_addr == address;
                                  });
  // A URB that a report has already completed is no longer in flight, so it gets EINVAL and is
  // still reaped with its data.
  if (found == in_flight_.end()) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  ++log_.discards;
  (*found)->Finish(-ENOENT, 0);
  (*found)->ready_at = Clock::now();
  // A cancelled URB must still be reaped; -ENOENT is how the program learns of the cancellation.
  completed_.push_back(std::move(*found));
  in_flight_.erase(found);
  umockdev_ioctl_client_complete(client, 0, 0);
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {}

Testbed::~Testbed() {
  // The worker thread lets go of a handler only once it is detached.
  for (const auto& scale : scales_) {
    umockdev_testbed_detach_ioctl(testbed_, scale->devnode().c_str(), nullptr);
  }
  // The testbed goes before the scales, whose handlers it was given.
  g_object_unref(testbed_);
  scales_.clear();
}

VirtualScale& Testbed::AddScale(ScaleOptions options) {
  // Numbers run 2, 3, 4 and stay unique because scales are not removed singly.
  const int devnum = static_cast<int>(scales_.size()) + 2;
  auto scale = std::make_unique<VirtualScale>(devnum, options);
  GError* error = nullptr;
  // The handler is attached before the device is added, so it is in place once the device appears.
  // If attaching fails, the second call is skipped and error is set only once.
  if (!umockdev_testbed_attach_ioctl(testbed_, scale->devnode().c_str(),
                                     scale->handler(), &error) ||
      !umockdev_testbed_add_from_string(testbed_, scale->Description().c_str(),
                                        &error)) {
    // Copied before g_clear_error frees the original text.
    const std::string message = error != nullptr ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("virtual scale: " + message);
  }
  scales_.push_back(std::move(scale));
  // The reference survives later AddScale calls: growing the vector moves the pointers, not the
  // scales.
  return *scales_.back();
}

std::vector<std::string> Testbed::Environment() const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  // A program built for another architecture, run under qemu-user, needs
  // that architecture's preload, which is not installed but unpacked.
  const char* preload = std::getenv("SCALE_READER_TEST_PRELOAD");
  // And one of the tests' own, to run a whole group of tests under it; first,
  // so that it sees the program's writes before umockdev's preload takes them.
  const char* extra = std::getenv("SCALE_READER_TEST_EXTRA_PRELOAD");
  // With an extra preload /x.so and no other override, the second entry reads
  // LD_PRELOAD=/x.so:libumockdev-preload.so.0.
  std::vector<std::string> env = {
      std::string("UMOCKDEV_DIR=") + root,
      std::string("LD_PRELOAD=") +
          (extra != nullptr ? std::string(extra) + ":" : "") +
          (preload != nullptr ? preload : "libumockdev-preload.so.0")};
  g_free(root);
  return env;
}

}  // namespace virtual_scale
