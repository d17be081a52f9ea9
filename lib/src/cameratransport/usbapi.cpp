// The libusb call table and the one way its failures are logged.
#include "qm/cameratransport/usbapi.h"

#include "qm/core/log.h"

#include <atomic>

namespace qm {

namespace {

// The entries are matched to the members of usbapi_t by position alone, so both must keep the same
// order. Swapping neighbours of one type, such as the bus and port number getters, would still
// compile.
const usbapi_t k_libusb = {
    libusb_init,
    libusb_exit,
    libusb_set_option,
    libusb_set_log_cb,
    libusb_has_capability,
    libusb_error_name,
    libusb_strerror,
    libusb_hotplug_register_callback,
    libusb_hotplug_deregister_callback,
    libusb_handle_events_timeout_completed,
    libusb_get_pollfds,
    libusb_free_pollfds,
    libusb_get_next_timeout,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_ref_device,
    libusb_unref_device,
    libusb_get_device_descriptor,
    libusb_get_config_descriptor,
    libusb_free_config_descriptor,
    libusb_get_bus_number,
    libusb_get_port_number,
    libusb_get_port_numbers,
    libusb_get_device_address,
    libusb_open,
    libusb_close,
    libusb_set_auto_detach_kernel_driver,
    libusb_get_configuration,
    libusb_set_configuration,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_reset_device,
    libusb_bulk_transfer,
    libusb_alloc_transfer,
    libusb_free_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
};

// Never null: usbapi() dereferences it without a check.
std::atomic<const usbapi_t*> g_api{&k_libusb};

} // namespace

const usbapi_t& usbapi() {
    return *g_api.load(std::memory_order_acquire);
}

// Null puts the libusb table back. Only the pointer is stored, so a table must outlive its
// installation and any caller still holding the reference from usbapi().
void usbapi_install(const usbapi_t* api) {
    g_api.store(api ? api : &k_libusb, std::memory_order_release);
}

const usbapi_t& usbapi_libusb() {
    return k_libusb;
}

// Both texts for the code come from the installed table, so a replacement table must fill in
// error_name and strerror too.
void usb_log_error(const char* context, int code) {
    const usbapi_t& api = usbapi();
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s: %d %s (%s)", context, code, api.error_name(code),
               api.strerror(code));
}

} // namespace qm
