// What a power cut finds of the files the station writes. The programs run
// under strace, and the order of their file system calls is held to the
// rule: a file that replaces another is synced before its rename and its
// folder synced after it; a record file that an append makes has its folder
// synced before its first line counts. A fault strace injects stands in for
// storage that refuses to sync a folder.
#include <filesystem>

#include "station_kit/sip_stack.h"
#include "tests/integration/running_station.h"
#include "tests/integration/syscall_trace.h"

namespace {

const std::string board_template = "sip_listen       10.9.9.9:5060\n"
                                   "module           g711.so\n"
                                   "module_app       ctrl_tcp.so\n"
                                   "ctrl_tcp_listen  127.0.0.1:4444\n";

const std::string account = "[account_info_1]\nenable = yes\nusername = 2000\ndomain = pbx.test\npassword = Pw-7\n";

const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
                        "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

std::string name_in(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

bool in_folder(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() + 1 && path.compare(0, folder.size() + 1, folder + "/") == 0 &&
           path.find('/', folder.size() + 1) == std::string::npos;
}

// The names that files took in the folder by a rename, in order.
std::vector<std::string> renamed_into(const std::vector<traced_call>& calls, const std::string& folder)
{
    std::vector<std::string> names;
    for (const traced_call& call : calls)
        if (const auto renamed = call.renamed(); renamed && in_folder(renamed->second, folder))
            names.push_back(name_in(renamed->second));
    return names;
}

// What a power cut could undo in the folder: a file renamed into place that
// was not synced before, and a name that was renamed in, removed or made
// (other than a fresh one, whose rename comes later) without a sync of the
// folder before the next such change. Empty when there is nothing.
std::string undone_by_a_cut(const std::vector<traced_call>& calls, const std::string& folder)
{
    const auto changes_a_name = [&](const traced_call& call) {
        if (const auto renamed = call.renamed())
            return in_folder(renamed->second, folder);
        if (const auto removed = call.removed())
            return in_folder(*removed, folder);
        return call.name == "openat" && call.args.find("O_CREAT") != std::string::npos && call.ok() &&
               in_folder(call.result_path, folder) && name_in(call.result_path)[0] != '.';
    };
    std::string faults;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!changes_a_name(calls[i]))
            continue;
        const std::string what = calls[i].name + " " + calls[i].args;
        if (const auto renamed = calls[i].renamed()) {
            bool synced = false;
            for (std::size_t j = 0; j < i; ++j)
                synced = synced || calls[j].syncs(renamed->first);
            if (!synced)
                faults += what + ": the new file was not synced before its rename\n";
        }
        bool folder_synced = false;
        for (std::size_t j = i + 1; j < calls.size() && !folder_synced && !changes_a_name(calls[j]); ++j)
            folder_synced = calls[j].syncs(folder);
        if (!folder_synced)
            faults += what + ": the folder was not synced after it\n";
    }
    return faults;
}

// What a power cut could take of a record file: a line synced into a file
// that was made without its folder synced between. Empty when nothing.
std::string lines_without_a_name(const std::vector<traced_call>& calls, const std::string& path)
{
    const std::string folder = path.substr(0, path.rfind('/'));
    std::string faults;
    bool made = false;           // the file was made in the trace ...
    bool name_synced = false;    // ... and its folder synced since
    for (const traced_call& call : calls) {
        if (call.creates(path)) {
            made = true;
            name_synced = false;
        } else if (made && call.syncs(folder)) {
            name_synced = true;
        } else if (call.name == "fdatasync" && call.ok() && call.fd_paths() == std::vector<std::string>{path} &&
                   made && !name_synced) {
            faults += "a line of " + path + " was synced before its folder\n";
        }
    }
    return faults;
}

size_t creations(const std::vector<traced_call>& calls, const std::string& path)
{
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const traced_call& call) { return call.creates(path); }));
}

}  // namespace

class DurableWrites : public RunningStation {
protected:
    void SetUp() override
    {
        if (strace_program().empty())
            GTEST_SKIP() << "\n*** NOT TESTED: strace is not installed (make deps installs it); the order of the "
                            "file system calls cannot be seen ***\n";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(root.file(STATION_TLS_DIR));
        folder = std::filesystem::canonical(dir).string();
        relay_folder = std::filesystem::canonical(root.file(STATION_TLS_DIR)).string();
        userdata = std::filesystem::canonical(root.file("/userdata")).string();
        root.write("/etc/station/baresip.conf", board_template);
    }

    // sipbridge with the mode on the user agent's folder under strace; its
    // exit status, its console in `said`, its calls in `calls`.
    int sipbridge(const std::string& mode, const std::string& inject = "")
    {
        traced_program writer(root, {sipbridge_binary(), mode, dir}, inject);
        const std::optional<int> status = writer.wait_exit(20s);
        said = writer.said();
        calls = writer.calls();
        return status.value_or(-1);
    }

    // orvanel under strace, listening on session-channel.
    std::unique_ptr<traced_program> start_traced_orvanel(const std::string& inject = "")
    {
        auto station = std::make_unique<traced_program>(root, std::vector<std::string>{orvanel_binary(), "debug"},
                                                        inject);
        EXPECT_TRUE(wait_until([&] { return client.subscribers("session-channel") == 1; }, 20s)) << station->said();
        return station;
    }

    void call_closed(const std::string& reason)
    {
        const std::string aor = R"("accountaor":"sip:1000@example.test")";
        publish(R"({"type":"CALL_INCOMING","direction":"incoming","peeruri":"sip:2002@10.0.0.5",)" + aor + "}");
        publish(R"({"type":"CALL_CLOSED","direction":"incoming","param":")" + reason + "\"," + aor + "}");
    }

    const std::string dir = root.file("/ua");
    std::string folder;    // dir as the kernel names it
    std::string relay_folder;  // the TLS relay's, the same way
    std::string userdata;  // the same for /userdata
    std::string said;
    std::vector<traced_call> calls;
};

// The user agent's files and the TLS relay's: each is synced before it
// takes the old one's place and the folder after it, before the next file
// goes in (the configuration, which names the others, last); so is a file
// made or removed.
TEST_F(DurableWrites, TheUserAgentsFilesAreSyncedBeforeTheirRenameAndTheirFolderAfter)
{
    root.write("/etc/station/sip.pem", pem);
    root.write("/etc/station/ca.pem", pem.substr(0, pem.find("-----BEGIN PRIVATE KEY")));
    root.write_settings(account + "transport = tls\n[sip]\nlisten = 127.0.0.1:5070\n"
                                  "certificate = /etc/station/sip.pem\ncafile = /etc/station/ca.pem\n");
    ASSERT_EQ(sipbridge("--write-config"), 0) << said;
    EXPECT_EQ(renamed_into(calls, relay_folder), (std::vector<std::string>{"ca.pem", "station.pem", "stunnel.conf"}))
        << calls_text(calls);
    EXPECT_EQ(undone_by_a_cut(calls, relay_folder), "") << calls_text(calls);
    EXPECT_EQ(renamed_into(calls, folder),
              (std::vector<std::string>{"sip-certificate.pem", "sip-cafile.pem", "accounts", "config"}))
        << calls_text(calls);
    EXPECT_EQ(creations(calls, folder + "/contacts"), 1u) << calls_text(calls);
    EXPECT_EQ(undone_by_a_cut(calls, folder), "") << calls_text(calls);

    // Without TLS the certificate's copies go, and the other two change.
    root.write_settings(account + "[sip]\nlisten = 127.0.0.1:5070\n");
    ASSERT_EQ(sipbridge("--update-config"), 0) << said;
    EXPECT_FALSE(root.exists("/ua/sip-certificate.pem"));
    EXPECT_FALSE(root.exists(STATION_TLS_DIR "/stunnel.conf"));
    EXPECT_EQ(renamed_into(calls, folder), (std::vector<std::string>{"accounts", "config"})) << calls_text(calls);
    EXPECT_EQ(undone_by_a_cut(calls, folder), "") << calls_text(calls);
    EXPECT_EQ(undone_by_a_cut(calls, relay_folder), "") << calls_text(calls);

    std::filesystem::remove(dir + "/contacts");
    ASSERT_EQ(sipbridge("--write-accounts"), 0) << said;
    EXPECT_EQ(renamed_into(calls, folder), std::vector<std::string>{"accounts"}) << calls_text(calls);
    EXPECT_EQ(creations(calls, folder + "/contacts"), 1u) << calls_text(calls);
    EXPECT_EQ(undone_by_a_cut(calls, folder), "") << calls_text(calls);
}

// Storage that will not sync the folder after a file went into place (the
// second fsync: the first is the accounts file's own). The file is the one
// the user agent is to start with, so the run goes on, and says that the
// file may not survive a power cut; --update-config still tells that
// something changed, so the user agent is restarted onto it.
TEST_F(DurableWrites, AFolderThatCannotBeSyncedIsSaidAndTheNewFilesStay)
{
    root.write_settings(account + "[sip]\nlisten = 127.0.0.1:5070\n");
    const std::string warning = "sipbridge: " + dir + "/accounts is written, but the folder cannot be synced: "
                                "Input/output error; it may not survive a power cut";
    ASSERT_EQ(sipbridge("--write-config", "fsync:error=EIO:when=2"), 0) << said;
    EXPECT_NE(said.find(warning), std::string::npos) << said;
    EXPECT_NE(root.read("/ua/accounts").find("<sip:2000@pbx.test>"), std::string::npos);
    EXPECT_NE(root.read("/ua/config").find("sip_listen       127.0.0.1:5070\n"), std::string::npos);

    root.write_settings(account + "regint = 120\n[sip]\nlisten = 127.0.0.1:5070\n");
    EXPECT_EQ(sipbridge("--update-config", "fsync:error=EIO:when=2"), 0) << said;
    EXPECT_NE(said.find(warning), std::string::npos) << said;
    EXPECT_NE(root.read("/ua/accounts").find(";regint=120"), std::string::npos);

    EXPECT_EQ(sipbridge("--write-accounts", "fsync:error=EIO:when=2"), 0) << said;
    EXPECT_NE(said.find(warning), std::string::npos) << said;
}

// The first line of system.csv and of cdr.csv makes the file: its folder is
// synced before the line is, so a power cut cannot take the file's name, and
// with it a line that the station took out of Redis. A system.csv removed
// while orvanel runs is made anew the same way, and takes the next entry.
TEST_F(DurableWrites, RecordFilesMadeByAnAppendHaveTheirFolderSyncedBeforeTheirFirstLine)
{
    std::unique_ptr<traced_program> station = start_traced_orvanel();
    client.command("LPUSH writelog-channel %s", "BUTTON,first,");
    ASSERT_TRUE(wait_until([&] { return count_entries("BUTTON,first,") == 1; }, 10s)) << station->said();

    ASSERT_TRUE(std::filesystem::remove(root.file("/userdata/system.csv")));
    client.command("LPUSH writelog-channel %s", "BUTTON,after its removal,");
    ASSERT_TRUE(wait_until([&] { return count_entries("BUTTON,after its removal,") == 1; }, 10s))
        << "an entry written into the removed file is lost";
    EXPECT_EQ(count_entries("BUTTON,first,"), 0u);

    call_closed("first call");
    ASSERT_TRUE(wait_until([&] { return split(root.read("/userdata/cdr.csv"), '\n').size() == 1; }, 10s));
    station->stop();

    const std::vector<traced_call> all = station->calls();
    const std::string system_csv = userdata + "/system.csv";
    const std::string cdr_csv = userdata + "/cdr.csv";
    EXPECT_EQ(creations(all, system_csv), 2u) << calls_text(all);
    EXPECT_EQ(creations(all, cdr_csv), 1u) << calls_text(all);
    EXPECT_EQ(lines_without_a_name(all, system_csv), "") << calls_text(all);
    EXPECT_EQ(lines_without_a_name(all, cdr_csv), "") << calls_text(all);
}

// Storage that will not sync the folder once, in each of orvanel's threads
// (the first fsync of each fails): the file just made goes again and the
// line waits, in Redis, until a new file's folder is synced. The call
// record's writer says so; no line is lost or written twice.
TEST_F(DurableWrites, ALineWaitsUntilItsNewFilesFolderIsSynced)
{
    std::unique_ptr<traced_program> station = start_traced_orvanel("fsync:error=EIO:when=1");
    client.command("LPUSH writelog-channel %s", "BUTTON,first,");
    call_closed("first call");
    ASSERT_TRUE(wait_until([&] { return count_entries("BUTTON,first,") == 1; }, 15s)) << station->said();
    ASSERT_TRUE(wait_until([&] { return split(root.read("/userdata/cdr.csv"), '\n').size() == 1; }, 15s))
        << station->said();
    EXPECT_NE(station->output().find("cannot sync the folder of " + root.file("/userdata/cdr.csv") +
                                     ": Input/output error, keeping the call record and retrying every 5 s"),
              std::string::npos)
        << station->said();
    EXPECT_TRUE(wait_until([&] { return client.list("cdr-processing").empty(); }));
    station->stop();

    const std::vector<traced_call> all = station->calls();
    const auto refused = std::count_if(all.begin(), all.end(), [&](const traced_call& call) {
        return call.name == "fsync" && call.error == "EIO" && call.fd_paths() == std::vector<std::string>{userdata};
    });
    EXPECT_EQ(refused, 2) << "both files' first folder syncs failed\n" << calls_text(all);
    EXPECT_EQ(lines_without_a_name(all, userdata + "/system.csv"), "") << calls_text(all);
    EXPECT_EQ(lines_without_a_name(all, userdata + "/cdr.csv"), "") << calls_text(all);
    EXPECT_EQ(count_entries("BUTTON,first,"), 1u);
}
