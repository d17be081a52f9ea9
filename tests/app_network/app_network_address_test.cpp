// The choice of the local address from the interface list, and the address checks.
#include "app_network_fixture.h"
#include "qm/app/app_options.h"
#include "qm/core/log.h"
#include "support/logcapture.h"

#include <algorithm>

using namespace qm;
using namespace qm::test;

namespace {

// Runs address choice and the address checks on interface lists written in the tests. SetUp
// prepares the options and version, make() builds a network over a fake list, and each test calls
// that network directly, without update() or service(). Results are read from return values,
// output arguments and captured log lines. Both the options and the fake list must exist before
// make() is called.
class AppNetworkAddress : public GridTest {
protected:
    void SetUp() override {
        // The base goes first because m_blocks is inherited from it and app_network_setup needs
        // it.
        GridTest::SetUp();
        app_network_setup(m_blocks);
        m_options = std::make_unique<Options>();
        m_options->setDefaults();
        productversion_parse(m_version, "v6.7");
    }
    void TearDown() override {
        // Networks from make() are locals of the test bodies, so they are already destroyed when
        // the options go.
        m_options.reset();
        GridTest::TearDown();
    }
    // The fake is handed over by address, so it has to outlive the returned network. Tests declare
    // it before the network, and locals are destroyed in reverse order.
    std::unique_ptr<AppNetwork> make(const FakeInterfaces& fake) {
        return std::make_unique<AppNetwork>(*m_options, makeGrid(), m_version, string_make("v6.7"), &fake);
    }
    std::unique_ptr<Options> m_options;
    ProductVersion m_version;
};

// Matches a whole line exactly, padding and trailing marks included. It suits levels where other
// lines may also be logged.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST_F(AppNetworkAddress, ChoiceFollowsTheInterfacesAndTheConfiguredMacAddress) {
    struct Case {
        const char* what;
        std::vector<NetworkInterfaceEntry> interfaces;
        // Upper and lower case are equal here: "aa:00:00:00:00:02" has to find the interface
        // listed as "AA:00:00:00:00:02".
        const char* mac;    // networkMACAddress
        const char* chosen; // "" when nothing is chosen
        // Compared as a complete, ordered list, so an empty one demands that no Warning is logged.
        std::vector<std::string> warnings;
        std::vector<std::string> infos;
        // Like infos, these lines only have to be present. An empty list checks nothing, even
        // where lo adds lines of its own.
        std::vector<std::string> verbose;
    };
    const NetworkInterfaceEntry lo = make_interface(1, "lo", "00:00:00:00:00:00", true, {"127.0.0.1", "::1"});
    const std::vector<Case> cases = {
        {"only a host-only virtual machine network",
         {lo, make_interface(2, "vboxnet0", "0A:00:27:00:00:00", true, {"192.168.56.1"})},
         "",
         "192.168.56.1",
         {"local IP address indicates possible virtual machine network: 192.168.56.1"},
         {"checking host address (up):       192.168.56.1 (0A:00:27:00:00:00, vboxnet0)v"},
         {"found 2 network interfaces to check",
          "ignoring host address (unusable): 127.0.0.1 (00:00:00:00:00:00, lo)",
          "ignoring host address (unusable): ::1 (00:00:00:00:00:00, lo)"}},
        {"the configured MAC address is the second interface's",
         {make_interface(2, "eth0", "AA:00:00:00:00:01", true, {"10.0.0.5"}),
          make_interface(3, "eth1", "AA:00:00:00:00:02", true, {"10.1.0.7"})},
         "aa:00:00:00:00:02",
         "10.1.0.7",
         {},
         {"checking host address (up):       10.0.0.5 (AA:00:00:00:00:01, eth0)+",
          "checking host address (up):       10.1.0.7 (AA:00:00:00:00:02, eth1)*"},
         {}},
        {"a MAC address no interface has",
         {make_interface(2, "eth0", "AA:00:00:00:00:01", true, {"10.0.0.5"})},
         "AA:00:00:00:00:99",
         "",
         {},
         {"checking host address (up):       10.0.0.5 (AA:00:00:00:00:01, eth0)+"},
         {}},
        {"a tunnel without hardware address",
         {lo, make_interface(4, "tun0", "", true, {"10.8.0.2"})},
         "",
         "10.8.0.2",
         {"local IP address is on an interface without a hardware address (VPN or tunnel): 10.8.0.2"},
         {"checking host address (up):       10.8.0.2 (, tun0)t"},
         {}},
        {"a link-local address",
         {make_interface(2, "eth0", "AA:00:00:00:00:01", true, {"169.254.3.4"})},
         "",
         "169.254.3.4",
         {"local IP address indicates possible problem with network connectivity: 169.254.3.4"},
         {"checking host address (up):       169.254.3.4 (AA:00:00:00:00:01, eth0)"},
         {}},
        {"an interface that is down, IPv6 and a general address",
         {make_interface(2, "eth0", "AA:00:00:00:00:01", false, {"10.2.0.1"}),
          make_interface(3, "eth1", "AA:00:00:00:00:02", true, {"fe80::1", "10.3.0.1", "10.3.0.2"})},
         "",
         "10.3.0.1",
         {},
         {"checking host address (up):       10.3.0.1 (AA:00:00:00:00:02, eth1)+",
          "checking host address (up):       10.3.0.2 (AA:00:00:00:00:02, eth1)"},
         {"ignoring host address (down):     10.2.0.1 (AA:00:00:00:00:01, eth0)",
          "ignoring host address (unusable): fe80::1 (AA:00:00:00:00:02, eth1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeInterfaces fake;
        fake.list = QList<NetworkInterfaceEntry>(c.interfaces.begin(), c.interfaces.end());
        auto net = make(fake);
        // Capture starts after construction, so only lines from chooseAddress count in the exact
        // Warning comparison.
        LogCapture log(LOGCATEGORY_Network);
        // Starts non-empty to show that a failed choice clears the output: the row with the
        // unknown MAC expects "" and not "stale".
        String chosen("stale");
        // The result must be true exactly when the row expects an address. The std::string makes
        // this a comparison of text and not of pointers.
        EXPECT_EQ(net->chooseAddress(string_make(c.mac), chosen), std::string(c.chosen) != "");
        EXPECT_EQ(text(chosen), c.chosen);
        EXPECT_EQ(log.messages(LOGLEVEL_Warning), c.warnings);
        const std::vector<std::string> infos = log.messages(LOGLEVEL_Info);
        for (const std::string& line : c.infos)
            EXPECT_TRUE(has(infos, line)) << line << "\n" << log.text();
        const std::vector<std::string> verbose = log.messages(LOGLEVEL_Verbose);
        for (const std::string& line : c.verbose)
            EXPECT_TRUE(has(verbose, line)) << line << "\n" << log.text();
    }
}

TEST_F(AppNetworkAddress, HostAddressesListEveryUsableAddress) {
    FakeInterfaces fake;
    fake.list = {make_interface(1, "lo", "00:00:00:00:00:00", true, {"127.0.0.1"}),
                 make_interface(2, "eth0", "AA:00:00:00:00:01", true, {"10.0.0.5", "192.168.56.3"}),
                 make_interface(3, "eth1", "AA:00:00:00:00:02", false, {"10.9.0.1"})};
    auto net = make(fake);
    String chosen;
    // The list is read after a choice has been made on the same network, with no MAC address
    // configured.
    ASSERT_TRUE(net->chooseAddress(empty_string(), chosen));
    // Fatal on a mismatch, because the next lines read entries 0 and 1.
    ASSERT_EQ(stringarray_size(net->hostAddresses()), 2u);
    EXPECT_EQ(text(stringarray_get(net->hostAddresses(), 0)), "10.0.0.5");
    EXPECT_EQ(text(stringarray_get(net->hostAddresses(), 1)), "192.168.56.3");
}

TEST_F(AppNetworkAddress, AddressChecksAndMacLookup) {
    FakeInterfaces fake = namespace_interfaces();
    fake.list[2].isUp = false;
    auto net = make(fake);
    LogCapture log(LOGCATEGORY_Network);
    EXPECT_TRUE(net->isAddressUp(string_make("10.77.0.1")));
    // An empty address is refused silently; the expected errors below have no line for it.
    EXPECT_FALSE(net->isAddressUp(string_make("")));
    EXPECT_FALSE(net->isAddressUp(string_make("10.77.0.2")));
    EXPECT_FALSE(net->isAddressUp(string_make("not an address")));
    // An address on a down interface and a text that is no address give the same error, one line
    // per call.
    EXPECT_EQ(log.messages(LOGLEVEL_Error),
              (std::vector<std::string>{"network interface is down: 10.77.0.2",
                                        "network interface is down: not an address"}));
    String mac;
    int index = 0;
    ASSERT_TRUE(net->findMacAddress(string_make("10.77.0.2"), mac, index));
    EXPECT_EQ(text(mac), "AA:00:00:00:00:02");
    EXPECT_EQ(index, 3);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "MAC address: AA:00:00:00:00:02 (10.77.0.2)"), 1u);
    EXPECT_FALSE(net->findMacAddress(string_make("10.77.0.9"), mac, index));
}

// Only the major number decides against this node's v6.7: 6.0 and 6.12 pass, 7.0 and 5.9 do not.
// Text before the number is accepted, as in "Release 6.12", but "six" holds no number and counts
// as unknown, just like an absent field.
TEST_F(AppNetworkAddress, VersionsWithAnotherMajorNumberAreRefusedAndLoggedOncePerEndpoint) {
    FakeInterfaces fake = namespace_interfaces();
    auto net = make(fake);
    struct Case {
        const char* version; // null: the field is absent
        bool compatible;
    };
    LogCapture log(LOGCATEGORY_Network);
    for (const Case& c :
         {Case{"v6.7", true}, Case{"v6.0-beta-3", true}, Case{"Release 6.12", true}, Case{"v7.0", false},
          Case{"v5.9", false}, Case{"six", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.version ? c.version : "(none)");
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msgbuilder_begin(builder, 2001, MSGDATATYPE_Object);
        // For the null case the object is closed without field 2003, which differs from sending an
        // empty version.
        if (c.version) msgbuilder_add_str(builder, 2003, string_make(c.version));
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_end(builder, &msg));
        // Each case has its own endpoint, so the once-per-endpoint rule cannot hide the line of
        // another case.
        const String endpoint(c.version ? c.version : "none");
        // The second call must give the same answer without logging again.
        for (int twice = 0; twice < 2; ++twice)
            EXPECT_EQ(net->isCompatibleVersion(msg_data(msg), endpoint), c.compatible);
        // The message was made by this builder, so it is read before the builder is unlocked and
        // terminated.
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
    }
    // Fourteen calls leave four lines: one for each refused endpoint and none for the three
    // accepted ones.
    EXPECT_EQ(log.messages(LOGLEVEL_Info),
              (std::vector<std::string>{"ignoring v7 GRID node at: v7.0 (incompatible version v7.0)",
                                        "ignoring v5 GRID node at: v5.9 (incompatible version v5.9)",
                                        "ignoring GRID node at: six (version unknown)",
                                        "ignoring GRID node at: none (version unknown)"}));
}
