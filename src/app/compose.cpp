// The composition root: every section, registry entry, timer, shut-down step and service
// thread of the process is created here, in the order start-up needs them. Nothing registers
// itself from a constructor, so this page shows the whole architecture.
#include "app/compose.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <vector>

#include "app/compose_texts.h"
#include "app/runfiles.h"
#include "auth/access.h"
#include "auth/ldap.h"
#include "auth/negotiate.h"
#include "auth/ntlm.h"
#include "auth/password_cache.h"
#include "config/general.h"
#include "config/network.h"
#include "config/profile.h"
#include "config/xml.h"
#include "filters/clamav.h"
#include "filters/clamd.h"
#include "filters/filter.h"
#include "filters/keyword.h"
#include "filters/redirect.h"
#include "filters/rewrite.h"
#include "http/connection.h"
#include "http/stages.h"
#include "logging/access_log.h"
#include "logging/log.h"
#include "net/listener.h"
#include "net/network.h"
#include "net/socket.h"
#include "process/descriptors.h"
#include "process/signals.h"
#include "process/threads.h"
#include "process/timers.h"
#include "proxy/clientpool.h"
#include "proxy/worker.h"
#include "runtime/assert.h"
#include "runtime/compat.h"
#include "runtime/misc.h"
#include "runtime/options.h"
#include "stats/performance_log.h"
#include "stats/stats.h"
#include "templates/template.h"
#include "upstream/forward.h"

namespace {

uint32_t next_clientid = 1;

/// The configuration sections; they live for the whole run.
struct Sections {
    std::unique_ptr<AccessSection> access;
    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<NetworkSection> network;
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<FtpSection> ftp;
    std::unique_ptr<ProfileSection> profiles;
    std::unique_ptr<ForwardSection> forward;
    std::unique_ptr<FilterSection> filter;
    std::unique_ptr<RedirectSection> redirect;
    std::unique_ptr<KeywordSection> keyword;
    std::unique_ptr<RewriteSection> rewrite;
    std::unique_ptr<LdapSection> ldap;
    std::unique_ptr<ClamAVSection> clamav;
};
Sections sections;

/// Creates one section, makes it the process-wide instance and enters it in the registry.
template <class T>
T* section_create(std::unique_ptr<T>& owner) {
    owner = std::make_unique<T>();
    section_register(*owner);
    return owner.get();
}

/// The sections in start-up order, each stored in its process-wide pointer.
void sections_create() {
    access_section = section_create(sections.access);
    general_section = section_create(sections.general);
    network_section = section_create(sections.network);
    template_section = section_create(sections.templates);
    ftp_section = section_create(sections.ftp);
    profile_section = section_create(sections.profiles);
    forward_section = section_create(sections.forward);
    filter_section = section_create(sections.filter);
    redirect_section = section_create(sections.redirect);
    keyword_section = section_create(sections.keyword);
    rewrite_section = section_create(sections.rewrite);
    ldap_section = section_create(sections.ldap);
    clamav_section = section_create(sections.clamav);
}

/// The processing stages, hooks and protocol handlers of every module.
void stages_register() {
    processors().add(access_auth, Stage::Authentication);
    processors().add(filter_reqcheck, Stage::RequestCheck);
    processors().add(keyword_buffcheck, Stage::BufferCheck);
    processors().add(keyword_respcheck, Stage::ResponseCheck);
    hooks().add(keyword_prerespmod, HookPoint::PreResponseModify);
    processors().add(rewrite_reqmod, Stage::RequestModify);
    processors().add(rewrite_respmod, Stage::ResponseModify);
    processors().add(rewrite_buffcheck, Stage::BufferCheck);
    processors().add(rewrite_reqheader, Stage::RequestHeader);
    processors().add(rewrite_respheader, Stage::ResponseHeader);
    // The directory joins the Basic login: profiles before admission, then the password.
    hooks().add(ldap_configure, HookPoint::Configure);
    access_set_directory_profiles([](ClientConnection& connection, const std::string& user) {
        set_connection_dn(user, connection);
    });
    password_set_directory_verify(auth_ldap);
    processors().add(clamav_buffcheck, Stage::BufferCheck);
    processors().add(clamav_respcheck, Stage::ResponseCheck);
    hooks().add(clamav_configure, HookPoint::Configure);
    access_set_sso_exchange(ntlm_communicate);
}

/// Parses the schema; false when it does not parse.
bool load_schema() {
    if (auto error = section_xml_parse(options().sectionfile)) {
        putlog(LOG_ERRORS, compose_texts::kSectionParse, error->c_str());
        putlog(LOG_WARNINGS, compose_texts::kSectionCorrect, error->c_str());
        return false;
    }
    return true;
}

/// Loads the configuration file at start-up; false when it cannot be used (the sections have
/// logged why).
bool load_configuration() {
    if (options().configfile.empty()) return true;
    return config_load(3, options().configfile) == ConfigLoad::Loaded;
}

/// The command line's address and every configured one, in listening order.
std::vector<ListenAddress> listen_addresses() {
    std::vector<ListenAddress> addresses;
    if (!options().listenip.empty())
        addresses.push_back({options().listenport, options().listenip});
    for (const Listen& listen : network_section->listen_get())
        addresses.push_back({listen.port, listen.address});
    return addresses;
}

/// Listens on the command line's address and on every configured one.
void open_listeners() {
    for (const ListenAddress& address : listen_addresses())
        net_listen(address.port, address.address);
}

/// HUP: reads the configuration file again and reopens the listeners from it, keeping the
/// sockets whose address did not change. A file that does not load (it was checked whole
/// before anything changed) leaves the running configuration, listeners included, as it was.
void configuration_reload() {
    if (!load_configuration()) {
        putlog(LOG_ERRORS, compose_texts::kReloadRefused, options().configfile.c_str());
        return;
    }
    hooks().execute(HookPoint::Configure, nullptr, nullptr);
    net_limits_set(network_section->limits_get());
    net_listen_reload(listen_addresses());
}

void timers_register() {
    timers_add(global_timers(), 60, true, [] { dnscache_clean(nullptr); });
    timers_add(global_timers(), options().password_cachexpire, true, password_cache_clean);
    timers_add(global_timers(), ldap_timer_tick(), true, ldap_timer);
    if (options().process_old_logs == 1)
        timers_add(global_timers(), 60, true, [] { zip_files(nullptr); });
}

/// What TERM, HUP and USR1 run besides the event log's own rotation, in start-up order.
void signal_steps_register() {
    signal_step_add(SignalStep::Stop, net_listen_closeall);
    signal_step_add(SignalStep::Reload, configuration_reload);
    signal_step_add(SignalStep::Release, [] { clientpool_global().clean(); });
    signal_step_add(SignalStep::Release, [] { clamav_pool().clean(true, 0); });
    signal_step_add(SignalStep::Rotate, performance_log_rotate);
    signal_step_add(SignalStep::Exit, pid_remove);
}

/// The performance log's figures that other modules hold, and the statistics registry.
void statistics_setup() {
    globalstats_init();
    PerformanceLog& log = performance_log();
    log.set_path(options().plogfile);
    log.thread_counts = [] {
        ThreadReport report;
        thread_report(report);
        return ThreadCounts{report.free, report.busy, report.idle, report.starting, 0};
    };
    socket_closed_counters = [](uint64_t bytes_in, uint64_t bytes_out) {
        performance_log().bytes_in.add(bytes_in);
        performance_log().bytes_out.add(bytes_out);
        statincr_network("bytes in", bytes_in);
        statincr_network("bytes out", bytes_out);
    };
}

void gmtoffset_compute() {
    struct tm local;
    time_t now = time(nullptr);
    localtime_r(&now, &local);
    gmtoffset = local.tm_gmtoff;
}

}  // namespace

bool config() {
    assert_set_report(signal_assert_report);
    performance_log();  // its elapsed time counts from here
    gmtoffset_compute();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    create_feedlog();
    if (!load_schema()) return false;
    password_cache_init();
    statistics_setup();
    sections_create();
    stages_register();
    access_log_init();
    signal_setup();
    if (setup_gss_service_name(options().krb_srv_princ) != 0)
        putlog(LOG_SECURITY | LOG_WARNINGS, compose_texts::kGssFailed);
    worker_install();
    net_init();
    signal_steps_register();
    if (!load_configuration()) return false;
    hooks().execute(HookPoint::Configure, nullptr, nullptr);
    net_limits_set(network_section->limits_get());
    std::string host = options().proxyhost.empty() ? proxy_hostname() : options().proxyhost;
    putlog(LOG_NETWORK, compose_texts::kProxyHostname, host.c_str());
    open_listeners();
    timers_register();
    clientpool_global();  // the pool exists before any worker can park a connection in it
    fd_failure_set_handler(client_pool_failure);
    thread_create_internal(clientpool_thread, nullptr);
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(ldap_refresher, nullptr);
    thread_create_internal(performance_check, nullptr);
    putlog(LOG_DEBUG, compose_texts::kGmtOffset, static_cast<unsigned>(-gmtoffset));
    return true;
}

uint32_t clientid_next() {
    uint32_t id = next_clientid++;
    if (id == UINT32_MAX) {
        id = 1;
        next_clientid = 2;
    }
    return id;
}

void clientid_set(uint32_t next) {
    next_clientid = next;
}

int mainloop() {
    if (!config()) {
        fputs(compose_texts::kConfigRefused, stderr);
        process_shutdown(1);
    }
    for (;;) {
        std::unique_ptr<ClientConnection> connection = proxy_accept(-1);
        if (!connection) continue;
        connection->clientid = clientid_next();
        add_new_connection(std::move(connection));
    }
}
