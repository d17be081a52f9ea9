#pragma once
// The libusb calls of the USB back end, as one table with libusb's own types and codes. The USB
// driver and sessions call libusb only through usbapi(); the table installed at start is libusb
// itself, and tests install a fake bus in its place. Installing is process-wide and must happen
// while no USB driver or session is open.

#include "qm/core/base.h"

#include <libusb.h>

namespace qm {

struct usbapi_t {
    int (*init)(libusb_context** ctx);
    void (*exit)(libusb_context* ctx);
    int (*set_option)(libusb_context* ctx, enum libusb_option option, ...);
    void (*set_log_cb)(libusb_context* ctx, libusb_log_cb cb, int mode);
    int (*has_capability)(uint32_t capability);
    const char* (*error_name)(int code);
    const char* (*strerror)(int code);

    int (*hotplug_register_callback)(libusb_context* ctx, int events, int flags, int vendor_id,
                                     int product_id, int dev_class, libusb_hotplug_callback_fn cb,
                                     void* user_data, libusb_hotplug_callback_handle* handle);
    void (*hotplug_deregister_callback)(libusb_context* ctx, libusb_hotplug_callback_handle handle);
    int (*handle_events_timeout_completed)(libusb_context* ctx, struct timeval* tv, int* completed);
    // What to wait on before handling events: the context's descriptors (a null-terminated list
    // freed with free_pollfds) and the time until its next transfer time-out (1 with `tv` set, 0 when
    // none is pending, a libusb code below 0).
    const struct libusb_pollfd** (*get_pollfds)(libusb_context* ctx);
    void (*free_pollfds)(const struct libusb_pollfd** pollfds);
    int (*get_next_timeout)(libusb_context* ctx, struct timeval* tv);

    ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
    void (*free_device_list)(libusb_device** list, int unref_devices);
    libusb_device* (*ref_device)(libusb_device* dev);
    void (*unref_device)(libusb_device* dev);
    int (*get_device_descriptor)(libusb_device* dev, struct libusb_device_descriptor* desc);
    int (*get_config_descriptor)(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config);
    void (*free_config_descriptor)(struct libusb_config_descriptor* config);
    uint8_t (*get_bus_number)(libusb_device* dev);
    uint8_t (*get_port_number)(libusb_device* dev);
    int (*get_port_numbers)(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len);
    uint8_t (*get_device_address)(libusb_device* dev);

    int (*open)(libusb_device* dev, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    int (*set_auto_detach_kernel_driver)(libusb_device_handle* handle, int enable);
    int (*get_configuration)(libusb_device_handle* handle, int* config);
    int (*set_configuration)(libusb_device_handle* handle, int configuration);
    int (*claim_interface)(libusb_device_handle* handle, int interface_number);
    int (*release_interface)(libusb_device_handle* handle, int interface_number);
    int (*reset_device)(libusb_device_handle* handle);

    int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout);
    struct libusb_transfer* (*alloc_transfer)(int iso_packets);
    void (*free_transfer)(struct libusb_transfer* transfer);
    int (*submit_transfer)(struct libusb_transfer* transfer);
    int (*cancel_transfer)(struct libusb_transfer* transfer);
};

// The table in use: libusb itself unless a test installed another.
const usbapi_t& usbapi();
// Installs a table; null restores libusb. The table must outlive its use.
void usbapi_install(const usbapi_t* api);
// The table of libusb itself.
const usbapi_t& usbapi_libusb();

// Logs a failed libusb call at Error in the Camera category as "%s: %d %s (%s)": the context
// text, the code, libusb's name of the code and its description.
void usb_log_error(const char* context, int code);

} // namespace qm
