// Shared helpers of the filter tests: a connection with a parsed request, sections loaded from
// a document fragment.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../config/config_fixture.h"
#include "http/connection.h"
#include "http/header.h"

/// A connection from 127.0.0.1 carrying the request text.
inline std::unique_ptr<ClientConnection> filters_client(const std::string& request_text) {
    auto c = connection_new();
    c->ip = "127.0.0.1";
    c->interface = "127.0.0.1";
    c->port = 3128;
    c->txn.request = http_header_parse_request(request_text);
    EXPECT_TRUE(c->txn.request) << request_text;
    return c;
}

/// "GET url HTTP/1.1" with a Host line for the URL's host.
inline std::unique_ptr<ClientConnection> filters_get(const std::string& url) {
    return filters_client("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

/// Loads "<filtrella><name>body</name></filtrella>" into section.
template <class S>
void filters_load(S& section, const std::string& name, const std::string& body) {
    section.load(xml_doc("<filtrella><" + name + ">" + body + "</" + name + "></filtrella>").get(),
                 3);
}
