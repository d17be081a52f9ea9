#pragma once
// The check functions of the libFuzzer targets, one per parser of outside bytes. Each takes one
// input (the format its file's comment gives; tests/fuzz/make_seeds.py writes the seeds), runs the
// parser from the same starting state every time, checks the contract the comment names and
// returns false with the broken contract in *failure. Reads out of bounds, leaks and undefined
// behaviour are left to the sanitizers. The core runtime must be running, with the message names
// registered.

#include "fuzz/fuzz_support.h"

namespace qm::test {

// Images.
bool fuzz_jpeg(const u8* data, std::size_t size, std::string* failure);
bool fuzz_cr3(const u8* data, std::size_t size, std::string* failure);
bool fuzz_exif(const u8* data, std::size_t size, std::string* failure);
bool fuzz_image(const u8* data, std::size_t size, std::string* failure);
// PTP.
bool fuzz_ptp_datasets(const u8* data, std::size_t size, std::string* failure);
bool fuzz_usb_ptp(const u8* data, std::size_t size, std::string* failure);
// The vendor drivers over their test bodies.
bool fuzz_canon(const u8* data, std::size_t size, std::string* failure);
bool fuzz_sony(const u8* data, std::size_t size, std::string* failure);
bool fuzz_umc(const u8* data, std::size_t size, std::string* failure);
bool fuzz_sigma(const u8* data, std::size_t size, std::string* failure);
bool fuzz_fujifilm(const u8* data, std::size_t size, std::string* failure);
bool fuzz_nikon(const u8* data, std::size_t size, std::string* failure);
// The code lists of the vendors' device information.
bool fuzz_device_info(const u8* data, std::size_t size, std::string* failure);
// The grid and the application.
bool fuzz_discovery(const u8* data, std::size_t size, std::string* failure);
bool fuzz_grid_msg(const u8* data, std::size_t size, std::string* failure);
bool fuzz_api_json(const u8* data, std::size_t size, std::string* failure);
bool fuzz_notice(const u8* data, std::size_t size, std::string* failure);
bool fuzz_vcard(const u8* data, std::size_t size, std::string* failure);
bool fuzz_names(const u8* data, std::size_t size, std::string* failure);
// The files of the user's data folder and the settings changed over the API.
bool fuzz_options(const u8* data, std::size_t size, std::string* failure);
bool fuzz_scriptparams(const u8* data, std::size_t size, std::string* failure);
bool fuzz_migration(const u8* data, std::size_t size, std::string* failure);
bool fuzz_set_config(const u8* data, std::size_t size, std::string* failure);
// Barcodes in photos.
bool fuzz_barcode(const u8* data, std::size_t size, std::string* failure);

} // namespace qm::test
