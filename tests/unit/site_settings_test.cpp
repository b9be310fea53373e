// [site] as station-sitelog and station-check judge it, the instance's
// configuration text that follows from it, and the sorting of openssl's
// words in the check of the server's certificate.
#include <gtest/gtest.h>

#include <map>

#include "sitelog/site_config.h"
#include "sitelog/site_settings.h"
#include "sitelog/tls_probe.h"

namespace {

const std::string ca_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Files by device path; any other path cannot be read.
file_reader files(std::map<std::string, std::string> texts)
{
    return [texts](const std::string& path, std::string& error) -> std::optional<std::string> {
        const auto found = texts.find(path);
        if (found == texts.end()) {
            error = "cannot read it: No such file or directory";
            return std::nullopt;
        }
        return found->second;
    };
}

site_plan plan(const std::string& server, const std::string& name = "", const std::string& ca = "/etc/ca.pem",
               const std::string& station = "door-3")
{
    return plan_site({server, ca, name, station}, files({{"/etc/ca.pem", ca_pem}}));
}

std::vector<std::string> refused_keys(const site_plan& p)
{
    std::vector<std::string> keys;
    for (const setting_refusal& r : p.refusals)
        keys.push_back(r.key);
    return keys;
}

}  // namespace

TEST(SiteSettings, ServerAddressesAndTheirDefaults)
{
    const site_plan named = plan("logs.example");
    ASSERT_TRUE(named.forwarding) << refusal_text(named.refusals.at(0));
    EXPECT_EQ(named.forwarding->host, "logs.example");
    EXPECT_EQ(named.forwarding->port, 6514);
    EXPECT_EQ(named.forwarding->peer_name, "logs.example");
    EXPECT_EQ(named.ca_text, ca_pem);

    const site_plan ipv4 = plan("192.0.2.7:10514", "logs.example");
    ASSERT_TRUE(ipv4.forwarding);
    EXPECT_EQ(ipv4.forwarding->address(), "192.0.2.7:10514");
    EXPECT_EQ(ipv4.forwarding->peer_name, "logs.example");

    const site_plan ipv6 = plan("[2001:db8::7]:7514", "logs.example");
    ASSERT_TRUE(ipv6.forwarding);
    EXPECT_EQ(ipv6.forwarding->host, "2001:db8::7");
    EXPECT_EQ(ipv6.forwarding->address(), "[2001:db8::7]:7514");

    const site_plan none = plan("");
    EXPECT_FALSE(none.forwarding);
    EXPECT_TRUE(none.refusals.empty());
}

TEST(SiteSettings, HostileValuesAreRefusedNamingTheKey)
{
    const std::vector<std::pair<site_settings, std::string>> cases = {
        {{"logs.example\" target=\"x", "/etc/ca.pem", "", ""}, "log_server"},
        {{"logs.example}", "/etc/ca.pem", "", ""}, "log_server"},
        {{"$(reboot)", "/etc/ca.pem", "", ""}, "log_server"},
        {{"logs.example:0", "/etc/ca.pem", "", ""}, "log_server"},
        {{"logs.example:6514x", "/etc/ca.pem", "", ""}, "log_server"},
        {{"2001:db8::7", "/etc/ca.pem", "logs.example", ""}, "log_server"},
        {{"[2001:db8::7%eth0]", "/etc/ca.pem", "logs.example", ""}, "log_server"},
        {{"[192.0.2.7]", "/etc/ca.pem", "logs.example", ""}, "log_server"},
        {{"1.2.3", "/etc/ca.pem", "", ""}, "log_server"},
        {{"-logs.example", "/etc/ca.pem", "", ""}, "log_server"},
        {{std::string(300, 'a'), "/etc/ca.pem", "", ""}, "log_server"},
        {{"192.0.2.7", "/etc/ca.pem", "", ""}, "log_name"},
        {{"[::1]", "/etc/ca.pem", "", ""}, "log_name"},
        {{"logs.example", "/etc/ca.pem", "*.example", ""}, "log_name"},
        {{"logs.example", "/etc/ca.pem", "192.0.2.7", ""}, "log_name"},
        {{"logs.example", "/etc/ca.pem", "logs.example\"", ""}, "log_name"},
        {{"logs.example", "", "", ""}, "log_ca"},
        {{"logs.example", "etc/ca.pem", "", ""}, "log_ca"},
        {{"logs.example", "/etc/c a.pem", "", ""}, "log_ca"},
        {{"logs.example", "/etc/missing.pem", "", ""}, "log_ca"},
        {{"logs.example", "/etc/ca.pem", "", std::string(65, 'd')}, "name"},
        {{"logs.example", "/etc/ca.pem", "", "door 3"}, "name"},
        {{"logs.example", "/etc/ca.pem", "", "door\n3"}, "name"},
        {{"logs.example", "/etc/ca.pem", "", "t\xc3\xbcr"}, "name"},
        {{"", "", "", "door\"3 x"}, "name"},
    };
    for (const auto& [settings, key] : cases) {
        const site_plan p = plan_site(settings, files({{"/etc/ca.pem", ca_pem}}));
        EXPECT_FALSE(p.forwarding) << settings.log_server;
        EXPECT_EQ(refused_keys(p), std::vector<std::string> {key}) << settings.log_server << " " << settings.log_name;
    }
    EXPECT_TRUE(plan("logs.example", "", "/etc/ca.pem", std::string(64, 'd')).refusals.empty());
}

TEST(SiteSettings, CaFileMustHoldACertificateAndNoKey)
{
    const auto with = [](const std::string& text) {
        return plan_site({"logs.example", "/etc/ca.pem", "", ""}, files({{"/etc/ca.pem", text}}));
    };
    EXPECT_TRUE(with(ca_pem).forwarding);
    EXPECT_EQ(refused_keys(with("hello\n")), std::vector<std::string> {"log_ca"});
    EXPECT_EQ(refused_keys(with(ca_pem + "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n")),
              std::vector<std::string> {"log_ca"});
}

TEST(SiteSettings, RefusalsShowNoControlCharacters)
{
    EXPECT_EQ(shown_value("door\x1b[2J\r"), "door?[2J?");
    EXPECT_EQ(shown_value(std::string(100, 'a')), std::string(80, 'a') + "...");
}

TEST(SiteConfig, ForwardsOverTlsOnlyWithTheQueueOnUserdata)
{
    const std::string text = site_rsyslog_config({"logs.example", 6514, false, "logs.example"},
                                                 {"/R/run/station-sitelog/log.sock", "/R/userdata/sitelog",
                                                  "/R/var/lib/station-sitelog/site-ca.pem"});
    for (const std::string wanted : {
             "module(load=\"imuxsock\" SysSock.Use=\"off\")",
             "input(type=\"imuxsock\" Socket=\"/R/run/station-sitelog/log.sock\"",
             "UseSpecialParser=\"off\" ParseHostname=\"on\" IgnoreTimestamp=\"off\" UseSysTimeStamp=\"off\"",
             "RateLimit.Interval=\"0\" ruleset=\"station_site\"",
             "ruleset(name=\"station_site\" queue.type=\"Direct\")",
             "string=\"%rawmsg%\"",
             "target=\"logs.example\" port=\"6514\" protocol=\"tcp\"",
             "TCP_Framing=\"octet-counted\" template=\"station_site_message\"",
             "StreamDriver=\"gtls\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"x509/name\"",
             "StreamDriverPermittedPeers=\"logs.example\"",
             "StreamDriver.CAFile=\"/R/var/lib/station-sitelog/site-ca.pem\"",
             "queue.type=\"Disk\" queue.filename=\"site\" queue.spoolDirectory=\"/R/userdata/sitelog\"",
             "queue.maxDiskSpace=\"32m\"",
             "queue.syncQueueFiles=\"on\" queue.checkpointInterval=\"1\" queue.saveOnShutdown=\"on\"",
             "action.resumeRetryCount=\"-1\" action.resumeInterval=\"10\"",
         })
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
    EXPECT_EQ(text.find("udp"), std::string::npos);
    EXPECT_EQ(text.find("StreamDriverMode=\"0\""), std::string::npos);
}

TEST(SiteConfig, QuotesAndBackslashesCannotLeaveTheirString)
{
    // plan_site never lets such a value through; the text escapes it all
    // the same.
    const std::string text =
        site_rsyslog_config({"a\" b=\"c", 6514, false, "x\\\"y"}, {"/s", "/q", "/c"});
    EXPECT_NE(text.find("target=\"a\\\" b=\\\"c\""), std::string::npos) << text;
    EXPECT_NE(text.find("StreamDriverPermittedPeers=\"x\\\\\\\"y\""), std::string::npos) << text;
}

TEST(SiteTlsProbe, OpensslsWordsAreSorted)
{
    using outcome = tls_probe_result::outcome;
    EXPECT_EQ(classify_s_client(0, "verify return:1\n    Verify return code: 0 (ok)\n").result, outcome::trusted);
    const tls_probe_result untrusted = classify_s_client(
        1, "verify error:num=20:unable to get local issuer certificate\n40D7:error:0A000086:SSL routines:"
           "tls_post_process_server_certificate:certificate verify failed:../ssl/statem/statem_clnt.c:1889:\n");
    EXPECT_EQ(untrusted.result, outcome::untrusted);
    EXPECT_EQ(untrusted.detail, "unable to get local issuer certificate");
    EXPECT_EQ(classify_s_client(1, "verify error:num=62:hostname mismatch\n").result, outcome::name_mismatch);
    EXPECT_EQ(classify_s_client(1, "verify error:num=10:certificate has expired\n").result, outcome::refused);
    const tls_probe_result refused = classify_s_client(
        1, "40A7:error:8000006F:system library:BIO_connect:Connection refused:../crypto/bio/bio_sock2.c:117:calling "
           "connect()\n40A7:error:10000067:BIO routines:BIO_connect:connect error:../crypto/bio/bio_sock2.c:119:\n"
           "connect:errno=111\n");
    EXPECT_EQ(refused.result, outcome::unreachable);
    EXPECT_EQ(refused.detail, "Connection refused");
    EXPECT_EQ(classify_s_client(-1, "CONNECTED(00000003)\n").result, outcome::unreachable);
}
