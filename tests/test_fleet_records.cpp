// Twenty terminals restored side by side from one nginx, each with an SMBIOS identity
// of its own, all appending their records to one shared report file: each record says
// what happened to its terminal, for the runs that succeed and for those that fail on
// purpose (a BIOS the image does not list, a disk too small, the server gone mid-way).
// With VODRA_FLEET_RECORDS set, the records are copied to that path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "support/krv_builder.h"
#include "support/local_server.h"
#include "support/process.h"
#include "support/smbios_tables.h"

namespace {

using json = nlohmann::json;

constexpr int TERMINALS = 20;
constexpr u32 DISK_SECTORS = 20000;
constexpr u32 SMALL_DISK_SECTORS = 2048;  // 1 MiB: less than the image's files

// nginx serving root on 127.0.0.1, the same files below /slow/ at 64 KiB/s. Killed
// (and reaped) by Stop or at the end of scope, and with the test's process if that
// dies first.
class Nginx {
  public:
    Nginx(const std::string& binary, const std::string& prefix, const std::string& root)
        : server_(LaunchNginx(
              binary, prefix,
              [&](int port) {
                  return "    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root +
                         ";\n    location /slow/ { alias " + root + "/; limit_rate 64k; }\n";
              },
              prefix + "/stderr.log", &port_)) {}
    ~Nginx() { Stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return server_ != nullptr; }
    int port() const { return port_; }

    // Gone at once, as a server that crashes: every connection is cut.
    void Stop() {
        if (!server_)
            return;
        server_->Kill();
        server_.reset();
    }

  private:
    int port_ = 0;  // before server_, which sets it
    std::unique_ptr<ServerProcess> server_;
};

// What a terminal's tables say, and how its run is to go.
enum class Fate { Restored, WrongBios, DiskTooSmall, ServerGone };

struct Terminal {
    std::string manufacturer;
    std::string product;
    std::string serial;
    u8 uuid[16];
    std::string biosVendor;
    std::string biosVersion;
    Fate fate;
    bool verify;
};

void Strings(std::vector<u8>* table, const std::vector<std::string>& strings) {
    for (const std::string& s : strings) {
        table->insert(table->end(), s.begin(), s.end());
        table->push_back(0);
    }
    table->push_back(0);
}

// A system structure (type 1, SMBIOS 2.4 layout), a BIOS structure (type 0) and the
// end of the table.
std::vector<u8> Table(const Terminal& t) {
    std::vector<u8> table = {1, 0x1B, 0x01, 0x00, 1, 2, 3, 4};
    table.insert(table.end(), t.uuid, t.uuid + 16);
    table.insert(table.end(), {0x06, 0, 0});
    Strings(&table, {t.manufacturer, t.product, "1.0", t.serial});
    std::vector<u8> bios = {0, 0x12, 0x02, 0x00, 1, 2, 0x00, 0xE0, 3, 0};
    bios.resize(0x12, 0);
    table.insert(table.end(), bios.begin(), bios.end());
    Strings(&table, {t.biosVendor, t.biosVersion, "01/01/2026"});
    table.insert(table.end(), {127, 4, 0x03, 0x00});
    Strings(&table, {});
    return table;
}

std::vector<Terminal> Fleet() {
    std::vector<Terminal> fleet;
    for (int i = 0; i < TERMINALS; ++i) {
        Terminal t{"ZQ Corvale",
                   "TC-5200",
                   "ZQ52" + std::to_string(1000 + i),
                   {},
                   "ZQ BIOS",
                   "B52N7 1." + std::to_string(i),
                   Fate::Restored,
                   i % 4 == 1};
        for (int b = 0; b < 16; ++b) t.uuid[b] = static_cast<u8>(0x10 * (b % 16) + i);
        fleet.push_back(t);
    }
    // Makers' placeholders: the serial and manufacturer of one, the UUID of another.
    fleet[4].serial = "To be filled by O.E.M.";
    fleet[4].manufacturer = "Default string";
    std::memset(fleet[9].uuid, 0xFF, 16);
    fleet[9].product = "System Product Name";
    fleet[6].biosVersion = "UEFI7 2.10";
    fleet[13].biosVersion = "B52H8 1.0";
    fleet[6].fate = fleet[13].fate = Fate::WrongBios;
    fleet[2].fate = fleet[15].fate = Fate::DiskTooSmall;
    fleet[17].fate = fleet[18].fate = fleet[19].fate = Fate::ServerGone;
    return fleet;
}

std::string UuidText(const u8* b) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

json Expected(const std::string& value, const char* placeholder) {
    return value == placeholder ? json(nullptr) : json(value);
}

// The last error text the run showed on its console, without its line end.
std::string LastErrorLine(const std::string& out) {
    std::string last;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("***ERROR***");
        if (at != std::string::npos)
            last = line.substr(at);
    }
    while (!last.empty() && (last.back() == '\r' || last.back() == ' ')) last.pop_back();
    return last;
}

bool Signed(const std::vector<u8>& disk) {
    return disk.size() >= 512 && LoadLe16(&disk[510]) == 0xAA55;
}

class FleetRecordsTest : public ::testing::Test {
  protected:
    std::string MakeDisk(int i, u32 sectors) {
        std::vector<u8> bytes(static_cast<size_t>(sectors) * 512, 0);
        StoreLe16(&bytes[510], 0xAA55);
        std::memcpy(&bytes[512 * 100], "old disk", 8);
        const std::string path = dir_.File("dsk" + std::to_string(i) + ".img");
        WriteBytes(path, bytes);
        return path;
    }

    // Exports terminal i's tables into a folder of its own.
    std::string MakeTables(int i, const Terminal& t) {
        const std::string folder = dir_.File("dmi" + std::to_string(i));
        EXPECT_EQ(RunShell("mkdir -p '" + folder + "'"), 0);
        const std::vector<u8> table = Table(t);
        WriteBytes(folder + "/smbios_entry_point", EntryPoint2(table, 3));
        WriteBytes(folder + "/DMI", table);
        return folder;
    }

    ProcessResult Restore(const std::string& disk, const std::string& tables,
                          const std::string& url, bool verify) {
        ProcessOptions o;
        o.env["VODRA_DSK1"] = disk + ",heads=16,sectors=63,bps=512";
        o.env["VODRA_DMI_TABLES"] = tables;
        o.env["VODRA_BIOS_AREA"] = dir_.File("bios.bin");
        o.env["VODRA_NO_PAUSE"] = "1";
        o.env["VODRA_DEBUG_OUTPUT"] = dir_.File("debug.log");
        o.env["VODRA_REPORT"] = dir_.File("fleet.jsonl");
        o.env["no_proxy"] = o.env["NO_PROXY"] = "127.0.0.1";
        o.unsetEnv = {"VODRA_RESET", "http_proxy", "HTTP_PROXY", "https_proxy",
                      "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
        o.timeoutSeconds = 300;
        std::vector<std::string> args = {VodraBinary(), "-y", "-nor"};
        if (verify)
            args.push_back("-verify");
        args.push_back(url);
        return RunProcess(args, o);
    }

    TempDir dir_;
};

TEST_F(FleetRecordsTest, EveryTerminalsRecordSaysWhatHappenedToIt) {
    const std::string nginx = FindNginx();
    if (nginx.empty())
        GTEST_SKIP() << "nginx is not installed (Debian: nginx-light); the fleet test needs it";
    const std::string www = dir_.File("www"), prefix = dir_.File("nginx");
    ASSERT_EQ(RunShell("mkdir -p '" + www + "' '" + prefix + "'"), 0);
    KrvNode root = SmallKrvTree();
    root.children.push_back(KrvFile("BIG.BIN", PatternBytes(3 * 1024 * 1024 + 5000, 9)));
    KrvImage krv = BuildKrvImage(root, {});
    ASSERT_TRUE(krv.ok);
    ASSERT_TRUE(krv.WriteTo(www + "/flash.krv"));
    const std::string digest = Sha256(www + "/flash.krv");
    const std::string sums = digest + "  flash.krv\n";
    WriteBytes(www + "/flash.krv.sha256", std::vector<u8>(sums.begin(), sums.end()));
    // No tables in the BIOS area: every terminal's come from its exported ones.
    WriteBytes(dir_.File("bios.bin"), std::vector<u8>(0x10000, 0));
    Nginx server(nginx, prefix, www);
    ASSERT_TRUE(server.running()) << "see " << prefix << "/stderr.log";
    const std::string base = "http://fleet:s3cret@127.0.0.1:" + std::to_string(server.port());

    const std::vector<Terminal> fleet = Fleet();
    std::vector<std::string> disks;
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < TERMINALS; ++i) {
        const Terminal& t = fleet[i];
        disks.push_back(
            MakeDisk(i, t.fate == Fate::DiskTooSmall ? SMALL_DISK_SECTORS : DISK_SECTORS));
        const std::string tables = MakeTables(i, t);
        const std::string url = base + (t.fate == Fate::ServerGone ? "/slow" : "") + "/flash.krv";
        runs.push_back(
            std::async(std::launch::async, [this, d = disks[i], tables, url, v = t.verify] {
                return Restore(d, tables, url, v);
            }));
    }
    // The server goes once the others are done and the slow ones have begun writing:
    // their first write takes the boot signature off sector 0.
    std::vector<ProcessResult> results(TERMINALS);
    for (int i = 0; i < TERMINALS; ++i) {
        if (fleet[i].fate != Fate::ServerGone)
            results[i] = runs[i].get();
    }
    for (int i = 0; i < TERMINALS; ++i) {
        for (int wait = 0; fleet[i].fate == Fate::ServerGone && wait < 1200; ++wait) {
            if (!Signed(ReadBytes(disks[i])) ||
                runs[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                break;
            usleep(50 * 1000);
        }
    }
    server.Stop();
    for (int i = 0; i < TERMINALS; ++i) {
        if (fleet[i].fate == Fate::ServerGone)
            results[i] = runs[i].get();
    }

    std::ifstream in(dir_.File("fleet.jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    if (const char* keep = getenv("VODRA_FLEET_RECORDS"); keep != nullptr && *keep != 0) {
        const std::string records = text.str();
        WriteBytes(keep, std::vector<u8>(records.begin(), records.end()));
    }
    // One whole object a line, one line a run, found by its terminal's disk.
    std::map<std::string, json> byDisk;
    std::istringstream lines(text.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        ASSERT_TRUE(j["disk"].is_object()) << line;
        byDisk[j["disk"]["path"].get<std::string>()] = j;
    }
    EXPECT_EQ(count, TERMINALS);
    ASSERT_EQ(byDisk.size(), static_cast<size_t>(TERMINALS));

    const u64 imageBytes = krv.bytes.size();
    for (int i = 0; i < TERMINALS; ++i) {
        SCOPED_TRACE("terminal " + std::to_string(i));
        const Terminal& t = fleet[i];
        const ProcessResult& r = results[i];
        const json& j = byDisk[disks[i]];
        const std::vector<u8> disk = ReadBytes(disks[i]);
        EXPECT_EQ(j["exit_status"], r.exitCode) << r.out << r.err;
        // The KRV restore's own code for every failure.
        EXPECT_EQ(j["result"], t.fate == Fate::Restored ? 0 : -1);
        EXPECT_EQ(j["job"], "restore");
        EXPECT_EQ(j["command_line"].get<std::string>().find("s3cret"), std::string::npos);
        EXPECT_EQ(j["image"]["name"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);

        const json& id = j["terminal"];
        EXPECT_EQ(id["manufacturer"], Expected(t.manufacturer, "Default string"));
        EXPECT_EQ(id["product"], Expected(t.product, "System Product Name"));
        EXPECT_EQ(id["serial"], Expected(t.serial, "To be filled by O.E.M."));
        EXPECT_EQ(id["uuid"], i == 9 ? json(nullptr) : json(UuidText(t.uuid)));
        EXPECT_EQ(id["bios_vendor"], t.biosVendor);
        EXPECT_EQ(id["bios_version"], t.biosVersion);

        const u32 sectors = t.fate == Fate::DiskTooSmall ? SMALL_DISK_SECTORS : DISK_SECTORS;
        EXPECT_EQ(j["disk"]["device"], "DSK1:");
        EXPECT_EQ(j["disk"]["sectors"], sectors);
        EXPECT_EQ(j["disk"]["heads"], 16);
        EXPECT_EQ(j["disk"]["bytes_per_sector"], 512);
        EXPECT_EQ(j["image"]["stored_size"], imageBytes);
        EXPECT_EQ(j["image"]["kind"], 3);
        EXPECT_EQ(j["verify"], t.verify ? json(t.fate == Fate::Restored ? "passed" : "not_reached")
                                        : json(nullptr));
        const u64 read = j["bytes_read"], written = j["bytes_written"];
        if (t.fate == Fate::Restored) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(j["last_error"].is_null()) << j["last_error"];
            EXPECT_EQ(j["image"]["sha256"], digest);
            EXPECT_TRUE(Signed(disk));
            EXPECT_GE(read, imageBytes);
            // Every file's data reached the disk.
            EXPECT_GT(written, 3u * 1024 * 1024);
            EXPECT_TRUE(j["phase_seconds"]["copy"].is_number());
            continue;
        }
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_EQ(j["last_error"], LastErrorLine(r.out)) << r.out;
        EXPECT_EQ(j["last_error"].get<std::string>().find("s3cret"), std::string::npos);
        if (t.fate == Fate::ServerGone) {
            // Half written, and without the boot signature.
            EXPECT_GT(written, 0u);
            EXPECT_LT(read, imageBytes);
            EXPECT_FALSE(Signed(disk));
            EXPECT_TRUE(j["phase_seconds"]["copy"].is_number());
        } else {
            // Refused before the first write: the disk is as it was.
            EXPECT_EQ(written, 0u);
            EXPECT_TRUE(Signed(disk));
            EXPECT_EQ(std::memcmp(&disk[512 * 100], "old disk", 8), 0);
            EXPECT_TRUE(j["phase_seconds"]["copy"].is_null());
        }
    }
}

}  // namespace
