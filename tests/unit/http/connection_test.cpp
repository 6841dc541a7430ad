// The connection record: a request pins one configuration at its start and keeps it to its end.
#include "http/connection.h"

#include <gtest/gtest.h>

#include "../config/config_fixture.h"
#include "config/general.h"

namespace {

struct PinnedRequest : ::testing::Test {
    PinnedRequest() {
        section_register(general);
        connection_set_sections(&general, nullptr);
    }
    ~PinnedRequest() override { connection_set_sections(nullptr, nullptr); }

    /// Loads one entry for every client with the given transfer time-out and Via switch.
    void load(int timeout, bool via) {
        general.load(xml_doc("<filtrella><general><entry><enabled>true</enabled><timeout>" +
                             std::to_string(timeout) + "</timeout><via>" +
                             (via ? "true" : "false") + "</via></entry></general></filtrella>")
                         .get(),
                     3);
    }

    GeneralSection general{shipped_schema()};
};

TEST_F(PinnedRequest, RequestKeepsItsConfigurationThroughAPublish) {
    load(11, true);
    auto connection = connection_new();
    connection_pin_configuration(*connection);
    ASSERT_NE(connection->txn.config, nullptr);
    EXPECT_EQ(connection->config, connection->txn.config.get());
    // A reload (or an edit) publishes while the request runs.
    load(22, false);
    connection_settings_update(*connection);
    EXPECT_TRUE(connection->settings.via);
    EXPECT_EQ(general.timeout_get(*connection), 11);

    // The next request on the connection starts from nothing and pins the new configuration.
    connection_reset_request(*connection);
    EXPECT_EQ(connection->config, nullptr);
    EXPECT_EQ(connection->txn.config, nullptr);
    connection_pin_configuration(*connection);
    connection_settings_update(*connection);
    EXPECT_FALSE(connection->settings.via);
    EXPECT_EQ(general.timeout_get(*connection), 22);
}

}  // namespace
