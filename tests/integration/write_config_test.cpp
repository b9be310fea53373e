// sipbridge --write-config as an installer meets it: the user agent's whole
// configuration from speaker.conf and the board's template, and every value
// the user agent could not use refused by name, with nothing written.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "station_kit/programs.h"
#include "station_kit/sip_stack.h"

namespace {

const std::string board_template = "poll_method      epoll\n"
                                   "sip_listen       10.9.9.9:5060\n"
                                   "net_interface    eth7\n"
                                   "rtp_ports        10000-10099\n"
                                   "module           g711.so\n"
                                   "module_tmp       account.so\n"
                                   "module_app       menu.so\n"
                                   "module_app       ctrl_tcp.so\n"
                                   "ctrl_tcp_listen  127.0.0.1:4444\n";

const std::string account = "[account_info_1]\nenable = yes\nusername = 2000\ndomain = pbx.test\n"
                            "password = 'Pw;7 \"x'\n";

// A certificate and key in PEM as the checks see them (the user agent
// itself is not started here).
const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                        "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";

}  // namespace

class WriteConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(relay);
        root.write("/etc/station/baresip.conf", board_template);
        root.write("/etc/station/ca.pem", ca);
    }

    // The command's exit status; its console in `said`. A PATH may be
    // given in place of the kit's.
    int run(const std::string& mode = "--write-config", const std::string& path = "")
    {
        std::vector<std::string> env = station_environment(root.path(), root.bin_dir());
        if (!path.empty())
            for (std::string& entry : env)
                if (entry.rfind("PATH=", 0) == 0)
                    entry = "PATH=" + path;
        kit_program writer({sipbridge_binary(), mode, dir}, env, root.file("/writer"));
        const std::optional<int> status = writer.wait_exit(5s);
        said = writer.output() + writer.errors();
        return status.value_or(-1);
    }

    kit_root root;
    const std::string dir = root.file("/ua");
    const std::string relay = root.file("/var/lib/station-tls");
    std::string said;
};

TEST_F(WriteConfig, SettingsDecideListenTlsAndModulesTheTemplateTheRest)
{
    root.write("/etc/station/sip.pem", pem);
    root.write_settings(account + "transport = tls\nmediaenc = srtp\nregint = 120\nauth_user = ext2000\n"
                                  "[sip]\nlisten = 127.0.0.1:5070\ncertificate = /etc/station/sip.pem\n"
                                  "cafile = /etc/station/ca.pem\n");
    ASSERT_EQ(run(), 0) << said;
    const std::string config = root.read("/ua/config");
    EXPECT_EQ(config.find("10.9.9.9"), std::string::npos) << "the template's own listen lines go";
    EXPECT_EQ(config.find("eth7"), std::string::npos);
    EXPECT_NE(config.find("sip_listen       127.0.0.1:5070\nnet_interface    127.0.0.1\n"), std::string::npos) << config;
    EXPECT_NE(config.find("sip_certificate  " + dir + "/sip-certificate.pem\n"), std::string::npos);
    EXPECT_NE(config.find("module           srtp.so\n"), std::string::npos);
    EXPECT_NE(config.find("rtp_ports        10000-10099\n"), std::string::npos) << "the board's part stays";
    EXPECT_EQ(root.read("/ua/sip-certificate.pem"), pem);
    EXPECT_EQ(root.read("/ua/accounts").substr(root.read("/ua/accounts").find('<')),
              "<sip:2000@pbx.test>;answermode=manual;regint=120;auth_user=ext2000;mediaenc=srtp;"
              "outbound=\"sip:pbx.test:5061;transport=tls\";auth_pass=\"Pw;7 \"x\"\n");
    for (const char* name : {"/config", "/accounts", "/contacts", "/sip-certificate.pem"}) {
        struct stat file {};
        ASSERT_EQ(::stat((dir + name).c_str(), &file), 0) << name;
        EXPECT_EQ(file.st_mode & 07777, 0600u) << name;
    }
    // The relay that verifies the server: the name it must carry is the
    // domain's (no tls_name), checked against the CA of [sip] cafile.
    const std::string relay_config = root.read("/var/lib/station-tls/stunnel.conf");
    EXPECT_NE(relay_config.find("connect = pbx.test:5061\ndelay = yes\nCAfile = " + relay +
                                "/ca.pem\nverifyChain = yes\ncheckHost = pbx.test\n"),
              std::string::npos)
        << relay_config;
    EXPECT_EQ(root.read("/var/lib/station-tls/ca.pem"), ca);
    EXPECT_EQ(root.read("/var/lib/station-tls/station.pem"), pem) << "for a server that asks for the client's";
    for (const char* name : {"/stunnel.conf", "/ca.pem", "/station.pem"}) {
        struct stat file {};
        ASSERT_EQ(::stat((relay + name).c_str(), &file), 0) << name;
        EXPECT_EQ(file.st_mode & 07777, 0600u) << name;
    }

    // The same settings again change nothing, which --update-config tells
    // by its status; without TLS the key's copy is removed.
    EXPECT_EQ(run("--update-config"), 1) << said;
    root.write_settings(account + "[sip]\nlisten = [::1]:5070\n");
    EXPECT_EQ(run("--update-config"), 0) << said;
    EXPECT_FALSE(std::filesystem::exists(dir + "/sip-certificate.pem"));
    for (const char* name : {"/stunnel.conf", "/ca.pem", "/station.pem"})
        EXPECT_FALSE(std::filesystem::exists(relay + name)) << name << ": no account uses TLS";
    EXPECT_NE(root.read("/ua/config").find("sip_listen       [::1]:5070\nnet_interface    ::1\nnet_prefer_ipv6  yes\n"),
              std::string::npos);
}

// Each value the user agent cannot use: the command names the section, the
// key and the value (never a password) and why, exits non-zero, and the
// folder keeps what it had.
TEST_F(WriteConfig, ValuesTheUserAgentCannotUseAreRefusedAndNothingIsWritten)
{
    root.write_settings(account + "[sip]\nlisten = 127.0.0.1:5070\n");
    ASSERT_EQ(run(), 0) << said;
    const std::string config = root.read("/ua/config");
    const std::string accounts = root.read("/ua/accounts");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"transport = sctp\n", R"([account_info_1] transport = "sctp": not one of udp, tcp, tls)"},
        {"transport = tls\n", R"([account_info_1] transport = "tls": TLS needs the station's certificate)"},
        {"server = pbx.example:5060;transport=tcp\n",
         R"([account_info_1] server = "pbx.example:5060;transport=tcp": the settings reader ends the value at its ';')"},
        {"outbound = proxy.test#2\n", R"([account_info_1] outbound = "proxy.test#2": the settings reader ends)"},
        {"regint = 60s\n", R"([account_info_1] regint = "60s": not a number of seconds)"},
        {"mediaenc = zrtp\n", R"([account_info_1] mediaenc = "zrtp": not one of srtp, srtp-mand)"},
        {"[sip]\nlisten = 192.0.2.77:5060\n", R"([sip] listen = "192.0.2.77:5060": not an address of this board)"},
        {"[sip]\nlisten = 0.0.0.0\n", R"([sip] listen = "0.0.0.0": the user agent names its address)"},
        {"[sip]\nlisten = localhost:5060\n", R"([sip] listen = "localhost:5060": no ADDRESS, ADDRESS:PORT)"},
        {"[sip]\ncertificate = /etc/station/none.pem\n",
         R"([sip] certificate = "/etc/station/none.pem": cannot read it: No such file or directory)"},
        {"[sip]\ncafile = /etc/speaker.conf\n", R"([sip] cafile = "/etc/speaker.conf": holds no certificate in PEM)"},
        {"transport = tls\n[sip]\ncertificate = /etc/station/sip.pem\n",
         R"([sip] cafile = "": TLS needs the authorities that sign the PBX's certificate)"},
        {"transport = tls\nserver = 192.0.2.10\n[sip]\ncertificate = /etc/station/sip.pem\ncafile = /etc/station/ca.pem\n",
         R"([account_info_1] tls_name = "": the account's TLS server 192.0.2.10 is an address)"},
        {"transport = tls\ntls_name = \"pbx.test verifyChain\"\n[sip]\ncertificate = /etc/station/sip.pem\n"
         "cafile = /etc/station/ca.pem\n",
         R"([account_info_1] tls_name = "pbx.test verifyChain": not a DNS name)"},
    };
    root.write("/etc/station/sip.pem", pem);
    for (const auto& [settings, refusal] : cases) {
        // Keys of [sip] in a case come after the account's; a second [sip]
        // section's listen is the reader's last word.
        root.write_settings("[sip]\nlisten = 127.0.0.1:5070\n" + account + settings);
        EXPECT_EQ(run(), 1) << settings;
        EXPECT_NE(said.find("sipbridge: " + refusal), std::string::npos) << settings << said;
        EXPECT_NE(said.find("nothing written: " + dir + " keeps the configuration it had"), std::string::npos);
        EXPECT_EQ(root.read("/ua/config"), config) << settings;
        EXPECT_EQ(root.read("/ua/accounts"), accounts) << settings;
        EXPECT_EQ(run("--update-config"), 255) << settings;
    }

    // A password is named, never shown.
    root.write_settings("[sip]\nlisten = 127.0.0.1:5070\n[account_info_1]\nenable = yes\nusername = 2000\n"
                        "domain = pbx.test\npassword = Secret1;regint=1\n");
    EXPECT_EQ(run(), 1);
    EXPECT_NE(said.find("[account_info_1] password (value not shown): the settings reader ends"), std::string::npos)
        << said;
    root.write_settings("[sip]\nlisten = 127.0.0.1:5070\n[account_info_1]\nenable = yes\nusername = 2000\n"
                        "domain = pbx.test\npassword = \"Secret1;medianat=ice\"\n");
    EXPECT_EQ(run(), 1);
    EXPECT_NE(said.find("[account_info_1] password (value not shown): holds ';' followed by a name"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("Secret1"), std::string::npos) << said;

    // A template that would open the control socket to the network.
    root.write_settings(account + "[sip]\nlisten = 127.0.0.1:5070\n");
    root.write("/etc/station/baresip.conf", board_template + "ctrl_tcp_listen  0.0.0.0:4444\n");
    std::string open_template = board_template;
    open_template.replace(open_template.find("127.0.0.1:4444"), 14, "0.0.0.0:4444");
    root.write("/etc/station/baresip.conf", open_template);
    EXPECT_EQ(run(), 1);
    EXPECT_NE(said.find("the template's ctrl_tcp_listen 0.0.0.0:4444 is not on loopback"), std::string::npos) << said;
    EXPECT_EQ(root.read("/ua/config"), config);
}

// TLS is refused where the relay that verifies the server cannot run: no
// stunnel4 on the board, or no folder for it; without TLS neither matters.
TEST_F(WriteConfig, TlsWithoutTheRelayIsRefused)
{
    root.write("/etc/station/sip.pem", pem);
    const std::string tls = account + "transport = tls\n[sip]\nlisten = 127.0.0.1:5070\n"
                                      "certificate = /etc/station/sip.pem\ncafile = /etc/station/ca.pem\n";
    root.write_settings(tls);
    EXPECT_EQ(run("--write-config", "/nonexistent"), 1);
    EXPECT_NE(said.find("[account_info_1] transport = \"tls\": stunnel4 is not installed: the PBX's certificate "
                        "cannot be verified"),
              std::string::npos)
        << said;
    EXPECT_FALSE(std::filesystem::exists(dir + "/config"));

    std::filesystem::remove_all(relay);
    EXPECT_EQ(run(), 1);
    EXPECT_NE(said.find("the TLS relay's folder /var/lib/station-tls is missing"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(dir + "/config"));

    root.write_settings(account + "[sip]\nlisten = 127.0.0.1:5070\n");
    EXPECT_EQ(run("--write-config", "/nonexistent"), 0) << said;
    EXPECT_TRUE(std::filesystem::exists(dir + "/config"));
}
