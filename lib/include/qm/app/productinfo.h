#pragma once
// The product-information record: the product's names, version and addresses. One constant record
// in static storage, stored by the program's entry point before anything else runs; every other
// part of the program reads it through productinfo_get and never modifies it. The texts are static
// strings.

#include "qm/core/base.h"

namespace qm {

struct productinfo_t {
    string_t version;           // "v6.7"
    string_t display_name;      // "Orvanta 6": window titles, messages, the data folder's name
    string_t short_name;        // "orvanta6": the prefix of data and resource files
    string_t identifier;        // "Orvanta6": the application name and the program name
    string_t maker;             // the organisation name
    string_t maker_domain;      // the organisation's internet domain
    string_t update_feed_url;   // the update feed document
    string_t notice_url;        // the notice document
    string_t documentation_url; // the documentation
    string_t qrcode_tool_url;   // the page of the companion QR-code tool
    string_t bundle_identifier; // the reverse-domain application identifier
    string_t style_sheet;       // the default style sheet of the interface
    string_t icon_path;         // resource path of the application icon
    string_t about_text;        // the about box's credits
    string_t logo_path;         // resource path of the logo
    bool notices_disabled = false;
    string_t support_url;       // the support page (the about box's link)
};

// The product's own record, the one the program's entry point stores.
extern const productinfo_t PRODUCTINFO_Orvanta;

// Stores the address of the record (not copied; it must live for the whole process).
void productinfo_set(const productinfo_t* info);
// The stored record; null before productinfo_set. Any thread.
const productinfo_t* productinfo_get();

} // namespace qm
