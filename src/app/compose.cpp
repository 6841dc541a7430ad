// The composition root: every section, registry entry, timer, shut-down step and service
// thread of the process is created here, in the order start-up needs them. Nothing registers
// itself from a constructor, so this page shows the whole architecture.
#include "app/compose.h"

#include <malloc.h>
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
#include "cache/cache.h"
#include "cache/cache_request.h"
#include "config/general.h"
#include "config/network.h"
#include "config/profile.h"
#include "config/xml.h"
#include "filters/clamav.h"
#include "filters/clamd.h"
#include "filters/cookie_page.h"
#include "filters/cookies.h"
#include "filters/cprofiles.h"
#include "filters/dnsbl.h"
#include "filters/filter.h"
#include "filters/filter_page.h"
#include "filters/header_filter.h"
#include "filters/keyword.h"
#include "filters/mime.h"
#include "filters/redirect.h"
#include "filters/rewrite.h"
#include "filters/urlbl.h"
#include "http/category_pass.h"
#include "http/connection.h"
#include "http/header.h"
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
#include "proxy/ftp.h"
#include "proxy/http_fetch.h"
#include "proxy/protocol_request.h"
#include "proxy/worker.h"
#include "runtime/assert.h"
#include "runtime/clock.h"
#include "runtime/compat.h"
#include "runtime/options.h"
#include "stats/performance_log.h"
#include "stats/stats.h"
#include "templates/template.h"
#include "upstream/forward.h"
#include "upstream/icp_server.h"
#include "upstream/parent_connect.h"
#include "upstream/serverpool.h"
#include "web/interface.h"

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
    std::unique_ptr<CacheSection> cache;
    std::unique_ptr<HeaderSection> header;
    std::unique_ptr<CookieSection> cookie;
    std::unique_ptr<MimeSection> mime;
    std::unique_ptr<DnsblSection> dnsbl;
    std::unique_ptr<URLBLSection> urlbl;
    std::unique_ptr<CProfilesSection> cprofiles;
};
Sections sections;
/// The body-reading filters' sections, for the codings offered to servers.
BodyReaders body_readers;

/// Creates one section, owned by the root, and enters it in the registry.
template <class T>
void section_create(std::unique_ptr<T>& owner) {
    owner = std::make_unique<T>();
    section_register(*owner);
}

/// The sections in start-up order, owned here and entered in the registry.
void sections_create() {
    section_create(sections.access);
    section_create(sections.general);
    section_create(sections.network);
    section_create(sections.templates);
    section_create(sections.ftp);
    section_create(sections.profiles);
    section_create(sections.forward);
    section_create(sections.filter);
    section_create(sections.redirect);
    section_create(sections.keyword);
    section_create(sections.rewrite);
    section_create(sections.ldap);
    section_create(sections.clamav);
    section_create(sections.cache);
    section_create(sections.header);
    section_create(sections.cookie);
    section_create(sections.mime);
    section_create(sections.dnsbl);
    section_create(sections.urlbl);
    section_create(sections.cprofiles);
}

/// The policy modules' and the cache's processors, each with the section it acts for; within a
/// stage they run in the order added here.
void processors_register() {
    Processors& table = processors();
    table.add({"access", access_auth, sections.access.get()}, Stage::Authentication);
    table.add({"cprofiles", cprofiles_classify_run, sections.cprofiles.get()}, Stage::Classify);
    table.add({"header-filter", header_filter_request_run, sections.header.get()},
              Stage::RequestFilter);
    table.add({"redirect", redirect_request_run, sections.redirect.get()}, Stage::RouteCheck);
    table.add({"url-filter page", filter_page_run, sections.filter.get()}, Stage::RouteCheck);
    table.add({"url-filter", filter_reqcheck, sections.filter.get()}, Stage::RequestCheck);
    table.add({"dnsbl", dnsbl_reqcheck, sections.dnsbl.get()}, Stage::RequestCheck);
    table.add({"urlbl", urlbl_reqcheck, sections.urlbl.get()}, Stage::RequestCheck);
    table.add({"cache", cache_lookup_run, sections.cache.get()}, Stage::CacheLookup);
    table.add({"cache", cache_unreachable_run, sections.cache.get()}, Stage::ServerUnreachable);
    body_readers = {sections.keyword.get(), sections.rewrite.get()};
    table.add({"filters", filters_request_out_run, &body_readers}, Stage::RequestOut);
    table.add({"cache", cache_answer_run, sections.cache.get()}, Stage::ServerAnswer);
    table.add({"cookies page", cookies_page_run, sections.cookie.get()}, Stage::ResponseFilter);
    table.add({"redirect", redirect_response_run, sections.redirect.get()}, Stage::ResponseFilter);
    table.add({"header-filter", header_filter_response_run, sections.header.get()},
              Stage::ResponseFilter);
    table.add({"mime", mime_type_run, sections.mime.get()}, Stage::ResponseType);
    table.add({"keyword", keyword_buffcheck, sections.keyword.get()}, Stage::BufferCheck);
    table.add({"keyword", keyword_respcheck, sections.keyword.get()}, Stage::ResponseCheck);
    table.add({"rewrite", rewrite_reqmod, sections.rewrite.get()}, Stage::RequestModify);
    table.add({"rewrite", rewrite_respmod, sections.rewrite.get()}, Stage::ResponseModify);
    table.add({"rewrite", rewrite_buffcheck, sections.rewrite.get()}, Stage::BufferCheck);
    table.add({"rewrite", rewrite_reqheader, sections.rewrite.get()}, Stage::RequestHeader);
    table.add({"rewrite", rewrite_respheader, sections.rewrite.get()}, Stage::ResponseHeader);
    table.add({"clamav", clamav_buffcheck, sections.clamav.get()}, Stage::BufferCheck);
    table.add({"clamav", clamav_respcheck, sections.clamav.get()}, Stage::ResponseCheck);
}

/// The modules outside the stage table that read a section get it from here.
void sections_hand_out() {
    proxy_hostname_set_section(sections.general.get());
    template_set_section(*sections.templates);
    connection_set_sections(sections.general.get(), sections.profiles.get());
    serverpool_global().set_general(sections.general.get());
    forward_set_section(sections.forward.get());
    protocol_set_network(sections.network.get());
    ftp_set_section(sections.ftp.get());
}

/// The processing stages, hooks and protocol handlers of every module.
void stages_register() {
    processors_register();
    protocols().add(protocol_ftp, "ftp");
    hooks().add({"keyword", keyword_prerespmod, sections.keyword.get()},
                HookPoint::PreResponseModify);
    header_set_cookie_filter({cookies_header_filter, sections.cookie.get()});
    // The directory joins the Basic login: profiles before admission, then the password.
    hooks().add({"ldap", ldap_configure, sections.ldap.get()}, HookPoint::Configure);
    access_set_directory_profiles([](ClientConnection& connection, const std::string& user) {
        set_connection_dn(*sections.ldap, user, connection);
    });
    password_set_directory_verify(
        [](ClientConnection& connection, const std::string& user, const std::string& password) {
            return auth_ldap(*sections.ldap, connection, user, password);
        });
    hooks().add({"clamav", clamav_configure, sections.clamav.get()}, HookPoint::Configure);
    hooks().add({"urlbl", urlbl_configure, sections.urlbl.get()}, HookPoint::Configure);
    connection_set_category_pass(cprofiles_second, sections.cprofiles.get());
    access_set_sso_exchange(ntlm_communicate);
}

/// Parses the schema; false when it does not parse.
bool load_schema() {
    if (Result<void> parsed = section_xml_parse(options().sectionfile); !parsed) {
        putlog(LOG_ERRORS, compose_texts::kSectionParse, parsed.message().c_str());
        putlog(LOG_WARNINGS, compose_texts::kSectionCorrect, parsed.message().c_str());
        return false;
    }
    return true;
}

/// Loads the configuration file at start-up; false when it cannot be used (the sections have
/// logged why).
bool load_configuration() {
    if (options().configfile.empty()) return true;
    return config_load(3, options().configfile).ok();
}

/// The command line's address and every configured one, in listening order.
std::vector<ListenAddress> listen_addresses() {
    std::vector<ListenAddress> addresses;
    if (!options().listenip.empty())
        addresses.push_back({options().listenport, options().listenip});
    for (const Listen& listen : sections.network->listen_get())
        addresses.push_back({listen.port, listen.address});
    return addresses;
}

/// Listens on the command line's address and on every configured one.
void open_listeners() {
    for (const ListenAddress& address : listen_addresses())
        net_listen(address.port, address.address);
}

void configuration_apply();

/// HUP: reads the configuration file again and reopens the listeners from it, keeping the
/// sockets whose address did not change. A file that does not load (it was checked whole
/// before anything changed) leaves the running configuration, listeners included, as it was.
void configuration_reload() {
    if (!load_configuration()) {
        putlog(LOG_ERRORS, compose_texts::kReloadRefused, options().configfile.c_str());
        return;
    }
    configuration_apply();
}

/// What follows a configuration loaded at run time (HUP, the web interface's load page): the
/// configure hooks, the limits and the listeners.
void configuration_apply() {
    hooks().execute(HookPoint::Configure, nullptr, nullptr);
    net_limits_set(sections.network->limits_get());
    clientpool_global().set_limit(static_cast<size_t>(sections.network->client_pool_max_get()));
    net_listen_reload(listen_addresses());
}

/// The allocator keeps what a burst freed (the workers' areas, the buffers of thousands of
/// clients) for the next burst; once workers and connections have fallen well below their
/// peak, it goes back to the system instead of holding the peak for ever.
void release_memory_after_burst() {
    constexpr int64_t kWorkersDrop = 32;
    constexpr int64_t kConnectionsDrop = 1000;
    const WorkerCounts workers = threads_worker_counts();
    const int64_t peak_connections = net_connections_peak();
    const int64_t connections = net_connections();
    if (workers.peak - workers.live < kWorkersDrop &&
        peak_connections - connections < kConnectionsDrop)
        return;
    malloc_trim(0);
}

void timers_register() {
    timers_add(global_timers(), 5, true, release_memory_after_burst);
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
    signal_step_add(SignalStep::Save, [] { sections.cache->graceful_exit(); });
    signal_step_add(SignalStep::Release, [] { clientpool_global().clean(); });
    signal_step_add(SignalStep::Save, [] { sections.cprofiles->cprofile_dnstofile_insert(); });
    signal_step_add(SignalStep::Release, [] { clamav_pool().clean(true, 0); });
    signal_step_add(SignalStep::Release, [] { serverpool_global().clean(true); });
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

/// ICP between the cache and the forwarding rules: the time-out of the query round, and what
/// the ICP server listens on, looks up and answers.
void icp_link() {
    forward_set_icp_timeout([] { return sections.cache->options_get().icp_timeout; });
    IcpServerLink link;
    link.port = [] { return sections.cache->options_get().icp_port; };
    link.address = [] { return sections.cache->options_get().icp_address; };
    link.exists = [](std::string_view url) { return sections.cache->exists(url); };
    link.peer_known = [](const sockaddr_in& sender) {
        return sections.forward->icp_peer_known(sender);
    };
    icp_server_set(std::move(link));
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
    sections_hand_out();
    stages_register();
    access_log_init();
    signal_setup();
    if (setup_gss_service_name(options().krb_srv_princ) != 0)
        putlog(LOG_SECURITY | LOG_WARNINGS, compose_texts::kGssFailed);
    worker_install();
    protocol_set_interface_handler(web_interface_handle);
    web_set_after_load(configuration_apply);
    // The load page may name a configuration by URL: fetched within 30 seconds.
    config_set_fetch([](const std::string& url) { return http_fetch(url, 30); });
    net_init();
    signal_steps_register();
    if (!load_configuration()) return false;
    hooks().execute(HookPoint::Configure, nullptr, nullptr);
    net_limits_set(sections.network->limits_get());
    std::string host = options().proxyhost.empty() ? proxy_hostname() : options().proxyhost;
    putlog(LOG_NETWORK, compose_texts::kProxyHostname, host.c_str());
    open_listeners();
    timers_register();
    // The pools exist before any worker can park a connection in them.
    clientpool_global().set_limit(static_cast<size_t>(sections.network->client_pool_max_get()));
    connection_set_owner_release(
        [](uint32_t owner) { serverpool_global().close_my_tunnel(owner); });
    fd_failure_set_handler([] {
        server_pool_failure();
        client_pool_failure();
    });
    thread_create_internal(serverpool_clean, nullptr);
    icp_link();
    thread_create_internal(icp_thread, nullptr);
    thread_create_internal(CacheSection::unlink_thread, sections.cache.get());
    thread_create_internal(clientpool_thread, nullptr);
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(ldap_refresher, sections.ldap.get());
    thread_create_internal(performance_check, nullptr);
    thread_create_internal(cprofiles_cachedump, sections.cprofiles.get());
    putlog(LOG_DEBUG, compose_texts::kGmtOffset, static_cast<unsigned>(-gmtoffset));
    return true;
}

int configuration_check() {
    // The check prints each fault once itself; the event log, not open yet, stays quiet.
    options_edit().daemonize = true;
    if (Result<void> parsed = section_xml_parse(options().sectionfile); !parsed) {
        fprintf(stdout, compose_texts::kCheckSchema, options().sectionfile.c_str(),
                parsed.message().c_str());
        return 1;
    }
    sections_create();
    std::vector<std::string> problems = config_check(options().configfile);
    // The sections leave the registry now, while it still exists.
    sections = Sections();
    for (const std::string& problem : problems) fprintf(stdout, "%s\n", problem.c_str());
    if (!problems.empty()) return 1;
    fputs(compose_texts::kCheckOk, stdout);
    return 0;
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
        // A client that has sent nothing yet waits in the pool, not on a thread of its own.
        if (net_get_unread(connection->client->fd()) > 0)
            add_new_connection(std::move(connection));
        else
            clientpool_global().add(std::move(connection));
    }
}
