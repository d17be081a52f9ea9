// The test node: one capture node of the multi-node tests, run inside a network namespace until the
// headless program takes its place. It keeps its data (options, catalogue) under its own HOME and
// XDG_DATA_HOME, opens the grid, runs the node links and discovery from its arguments on a 16 ms
// tick, and a camera server over simulated cameras on its own thread, with the local node connected
// to it. Its log goes to standard output. SIGTERM or SIGINT end it in order.
//
//   qm_node_driver [--address A] [--port P] [--network-mode P2P|Master|Slave]
//                  [--discovery Manual|Broadcast|Multicast] [--group G] [--send-discovery 0|1]
//                  [--node-timeout S] [--manual A]... [--cameras N] [--trace]
//                  [--photos FOLDER] [--transfer-mode None|All|JPEG]
// The simulated cameras deliver the files of FOLDER; SIGUSR2 connects every camera of the grid and
// SIGUSR1 shoots them all.
#include "qm/app/app_discovery.h"
#include "qm/app/app_network.h"
#include "qm/app/app_options.h"
#include "qm/app/productinfo.h"
#include "qm/camera/cameracontext.h"
#include "qm/cameraserver/cameraserver.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/path.h"
#include "qm/core/productversion.h"
#include "qm/core/thread.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridtask.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qm;

namespace {

// The signal handlers do no more than set these flags, because grid and Qt calls are not allowed
// inside a handler. The tick in run_node() acts on them. Several equal signals between two ticks
// count as one.
std::atomic<int> s_exit{0};
std::atomic<int> s_shoot{0};
std::atomic<int> s_connect{0};

void on_signal(int) {
    s_exit.store(1);
}

void on_shoot(int) {
    s_shoot.store(1);
}

void on_connect(int) {
    s_connect.store(1);
}

struct Arguments {
    std::string address;
    // This default is one of k_listening_ports in tests/support/netns.cpp. A port missing from
    // that list can be handed to an outgoing connection inside a node before the server binds it.
    int port = 54442;
    std::string networkMode = "P2P";
    std::string discovery = "Broadcast";
    std::string group = "239.4.6.8";
    bool sendDiscovery = true;
    int nodeTimeout = 20;
    std::vector<std::string> manual;
    int cameras = 2;
    bool trace = false;
    std::string photos;
    std::string transferMode = "None";
};

// Fills `out` over its defaults and returns false after printing the reason. A repeated option
// keeps its last value, except --manual, which collects them all.
bool parse(int argc, char** argv, Arguments& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // The one option without a value, so it is handled before the check that a value follows.
        if (name == "--trace") {
            out.trace = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value of %s\n", name.c_str());
            return false;
        }
        // The next argument is taken as it stands, even when it starts with "--": "--address
        // --trace" sets the address to "--trace". Numbers go through atoi, so text without leading
        // digits becomes 0.
        const std::string value = argv[++i];
        if (name == "--address")
            out.address = value;
        else if (name == "--port")
            out.port = std::atoi(value.c_str());
        else if (name == "--network-mode")
            out.networkMode = value;
        else if (name == "--discovery")
            out.discovery = value;
        else if (name == "--group")
            out.group = value;
        else if (name == "--send-discovery")
            out.sendDiscovery = value != "0";
        else if (name == "--node-timeout")
            out.nodeTimeout = std::atoi(value.c_str());
        else if (name == "--manual")
            out.manual.push_back(value);
        else if (name == "--cameras")
            out.cameras = std::atoi(value.c_str());
        else if (name == "--photos")
            out.photos = value;
        else if (name == "--transfer-mode")
            out.transferMode = value;
        else {
            std::fprintf(stderr, "unknown argument %s\n", name.c_str());
            return false;
        }
    }
    return true;
}

void set_key(const char* key, const std::string& value) {
    Config holder;
    holder.bind(string_make(key), string_make(value.c_str()));
    holder.setValue(string_make(value.c_str()));
    holder.unbind();
}

// Body of the camera thread. `user` points to the msgnode_t on run_node()'s stack, so run_node()
// must join this thread before it ends that node. cameraserver_term is called even when the init
// failed and the run was skipped.
void camera_main(void* user) {
    msgnode_t& node = *static_cast<msgnode_t*>(user);
    SchemaContext schema(true);
    cameraserver_t server;
    if (cameraserver_init(server)) cameraserver_run(server, node);
    cameraserver_term(server);
    MtpContext(false).close();
}

// Brings the node up, runs the Qt event loop, then takes everything down in reverse dependency
// order. Returns 1 when the catalogue or the camera thread cannot be started, else the event
// loop's exit code.
int run_node(const Arguments& args, Options& options) {
    // The catalogue, made fresh when missing.
    SchemaContext schema(false);
    // The schema text is executed at every start, not only for a new file, and only once the open
    // has succeeded.
    if (!schema.open(filepath_string(options.databasePath)) ||
        !schema.connection().execute(sqltext_schema())) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open the catalogue: %s",
                   string_cstr(filepath_string(options.databasePath)));
        return 1;
    }
    CameraContext(true);
    // Set before the camera thread is created, so the keys are in place when its server starts.
    set_key("qmcamera.num_test_devices", std::to_string(args.cameras));
    if (!args.photos.empty()) set_key("qmcamera.test_photo_path", args.photos);

    grid_t grid;
    grid_open(grid);
    gridoptions_t record;
    options.makeGridOptions(record);
    grid_set_options(grid, record);
    // `record` only carries the options over to the grid and must not be used after this.
    cameraoptions_free(record);

    msgnode_t cameraNode;
    msgnode_init(cameraNode);
    thread_t cameraThread;
    thread_init(cameraThread);
    if (!thread_create(cameraThread, String("qm camera"), camera_main, &cameraNode)) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start the camera thread");
        grid_close(grid);
        return 1;
    }
    // The local node is connected by this node's message id just below, so the camera thread first
    // gets up to 20 seconds to attach.
    msgnode_wait_attached(cameraNode, 20, TimeUnit::Seconds);
    grid_node_connect(grid, grid_local_node(grid), string_make("thread"), msgnode_id(cameraNode), nullptr,
                      nullptr, nullptr);
    // The camera thread takes the options (its download folder) once it is connected.
    gridtask_send_options(grid, false);
    grid_detect_cameras(grid);

    const productinfo_t* info = productinfo_get();
    ProductVersion version;
    productversion_parse(version, info->version);
    int status = 0;
    {
        // The block makes the network object end before grid_close() below, because it was built
        // on the grid and the options.
        AppNetwork network(options, grid, version, info->version);
        // May be null, hence the checks at each use.
        DiscoveryManager* discovery = DiscoveryManager::create(options, network, grid);
        network.update();
        if (discovery) discovery->apply();
        for (const std::string& address : args.manual)
            network.addManualNode(string_make(address.c_str()));

        QTimer tick;
        // All grid and network work happens here on the main thread, about every 16 ms. The lambda
        // refers to locals of this block, so the timer is stopped before they go.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // Tested first, so an ending node starts no further work in this tick.
            if (s_exit.load()) {
                QCoreApplication::quit();
                return;
            }
            // Polls with no waiting time, so the event loop is not held up. The second poll lets
            // messages queued by network.service() be handled in this tick instead of the next.
            msg_poll(0, TimeUnit::Zero);
            network.service(16, TimeUnit::Milliseconds);
            msg_poll(0, TimeUnit::Zero);
            if (discovery) discovery->tick();
            CameraSelection all;
            all.mode = CAMERASELECTION_All;
            // exchange reads and clears in one step, so a signal arriving in between is not lost.
            // Connecting comes before shooting: when both flags are set in one tick, the cameras
            // are asked to connect first.
            if (s_connect.exchange(0)) grid_connect(grid, all);
            if (s_shoot.exchange(0)) grid_shoot(grid, all);
            grid_update(grid);
        });
        tick.start(16);
        status = QCoreApplication::exec();
        tick.stop();
        log_print(LOGLEVEL_Info, LOGCATEGORY_App, "test node ending");
        network.close();
        if (discovery) memory_free(discovery);
        // The event loop has ended, so objects marked with deleteLater() would stay; they are
        // deleted here while the network and the grid still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    grid_node_disconnect(grid, grid_local_node(grid));
    // Tells the camera thread to end. The join has no time limit, so without this message it could
    // wait forever.
    msg_send_eom(msgnode_id(cameraNode));
    thread_join(cameraThread, -1, TimeUnit::Infinite);
    // Handles what the camera thread sent before it ended, while the grid is still open.
    msg_poll(0, TimeUnit::Zero);
    grid_close(grid);
    // Only after the join, since the camera thread works on this node until it returns.
    msgnode_term(cameraNode);
    thread_term(cameraThread);
    CameraContext().close();
    SchemaContext(false).close();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Arguments args;
    // Status 2 marks wrong arguments, apart from the 1 of a failed start in run_node().
    if (!parse(argc, argv, args)) return 2;
    QCoreApplication app(argc, argv);
    // Installed before the slow start-up: a SIGTERM during it only sets the flag, and the first
    // tick then ends the node in order. Without handlers SIGUSR1 and SIGUSR2 would end the
    // process.
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGUSR1, on_shoot);
    std::signal(SIGUSR2, on_connect);

    // run_node() reads this back through productinfo_get() for the version it gives the network.
    productinfo_set(&PRODUCTINFO_Orvanta);
    context_init();
    context_setup(PRODUCTINFO_Orvanta.display_name, PRODUCTINFO_Orvanta.version, 0);
    msg_register_names();
    if (args.trace) log_set_level(LOGLEVEL_Trace, LOGCATEGORY_Network, true);
    int status = 0;
    {
        // The options live in their own block so that they are destroyed before context_term().
        Options options;
        options.setDefaults();
        // The assignments follow setDefaults(), which would otherwise overwrite the values from
        // the command line.
        options.enableNetwork = true;
        options.networkAddress = args.address.c_str();
        options.networkPort = args.port;
        options.networkMode = GridNetworkMode_from_string(string_make(args.networkMode.c_str()));
        options.networkDiscoveryMode = args.discovery.c_str();
        options.networkMulticastGroup = args.group.c_str();
        options.networkSendDiscovery = args.sendDiscovery;
        options.nodeTimeout = args.nodeTimeout;
        options.networkTransferMode = BackupMode_from_string(string_make(args.transferMode.c_str()));
        status = run_node(args, options);
    }
    context_term();
    return status;
}
