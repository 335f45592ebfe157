#include "Backup.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "ChangeHistory.h"
#include "FireDAC.Backup.h"
#include "Events.h"
#include "LoggerProConfig.h"
#include "Metrics.h"

namespace Backup {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBusyTimeout{30000};
constexpr const char* kTemporary = ".tmp";

Metrics::TCounter BackupsOk("quarnhub_backups_total", "Backups taken, by result.", Metrics::Labels({{"result", "ok"}}));
Metrics::TCounter BackupsFailed("quarnhub_backups_total", "Backups taken, by result.",
                                Metrics::Labels({{"result", "failed"}}));
Metrics::TGauge LastSuccess("quarnhub_backup_last_success_timestamp_seconds",
                            "When the last scheduled backup succeeded, in seconds since the Unix epoch.");
Metrics::TGauge Overdue("quarnhub_backup_overdue",
                        "1 while no scheduled backup has succeeded for twice the interval, else 0.");

// Scheduled backups (and TakeBackup) and those streamed on demand (GET /backup), apart.
Metrics::THistogram ScheduledDuration("quarnhub_backup_duration_seconds",
                                      "Time taken to copy the database and its history, by kind of backup.",
                                      Metrics::Labels({{"kind", "scheduled"}}));
Metrics::THistogram OnDemandDuration("quarnhub_backup_duration_seconds",
                                     "Time taken to copy the database and its history, by kind of backup.",
                                     Metrics::Labels({{"kind", "on_demand"}}));
Metrics::TGauge ScheduledBytes("quarnhub_backup_last_bytes",
                               "Size of the last backup taken (the database and its history), by kind of backup.",
                               Metrics::Labels({{"kind", "scheduled"}}));
Metrics::TGauge OnDemandBytes("quarnhub_backup_last_bytes",
                              "Size of the last backup taken (the database and its history), by kind of backup.",
                              Metrics::Labels({{"kind", "on_demand"}}));

std::uint64_t SizeOf(const std::string& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

void RemoveQuietly(const std::string& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

void Take(const std::string& dataBaseName, const std::string& target) {
    std::vector<FireDAC::TFDBackupFile> files{
        {dataBaseName, target + kTemporary},
        {ChangeHistory::HistoryFileName(dataBaseName), ChangeHistory::HistoryFileName(target) + kTemporary},
    };
    try {
        FireDAC::BackupDatabases(files, kBusyTimeout);
    } catch (...) {
        for (const FireDAC::TFDBackupFile& file : files) RemoveQuietly(file.Target);
        throw;
    }
    FireDAC::PublishBackup({{files[0].Target, target, files[0].Copied},
                            {files[1].Target, ChangeHistory::HistoryFileName(target), files[1].Copied}});
}

} // namespace

void TakeBackup(const std::string& dataBaseName, const std::string& target) {
    try {
        const auto started = std::chrono::steady_clock::now();
        Take(dataBaseName, target);
        ScheduledDuration.Observe(std::chrono::steady_clock::now() - started);
        ScheduledBytes.Set(static_cast<std::int64_t>(SizeOf(target) + SizeOf(ChangeHistory::HistoryFileName(target))));
        BackupsOk.Inc();
    } catch (const std::exception& error) {
        BackupsFailed.Inc();
        throw std::runtime_error(std::string("Backup of ") + dataBaseName + " failed: " + error.what());
    }
}

// ---- tar stream ----------------------------------------------------------------------------
// The ustar layout is a few fixed fields; no library of Debian's that the Windows form could
// link writes it, so it is written here.

std::string TarHeader(const std::string& name, std::uint64_t size, std::int64_t mtime) {
    std::string header(512, '\0');
    const auto put = [&header](std::size_t offset, std::size_t width, const std::string& text) {
        header.replace(offset, std::min(width, text.size()), text.substr(0, width));
    };
    const auto octal = [](std::uint64_t value, int digits) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%0*llo", digits, static_cast<unsigned long long>(value));
        return std::string(buffer);
    };
    put(0, 100, name);
    put(100, 8, "0000600");
    put(108, 8, "0000000");
    put(116, 8, "0000000");
    put(124, 12, octal(size, 11));
    put(136, 12, octal(static_cast<std::uint64_t>(std::max<std::int64_t>(0, mtime)), 11));
    put(148, 8, "        ");
    header[156] = '0';
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    put(148, 8, octal(sum, 6) + std::string("\0 ", 2));
    return header;
}

namespace {

// The temporary copies and the reader over them; the copies go with it.
class TArchiveReader {
public:
    struct TMember {
        std::string Name, File;
        std::uint64_t Size = 0;
    };
    explicit TArchiveReader(std::vector<TMember> members) : members_(std::move(members)) {
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        for (const TMember& m : members_) {
            pieces_.push_back({TarHeader(m.Name, m.Size, now), {}, 0});
            pieces_.push_back({{}, m.File, m.Size});
            pieces_.push_back({std::string((512 - m.Size % 512) % 512, '\0'), {}, 0});
        }
        pieces_.push_back({std::string(1024, '\0'), {}, 0});
        for (const TPiece& p : pieces_) length_ += p.Text.size() + p.FileSize;
    }
    ~TArchiveReader() {
        for (const TMember& m : members_) RemoveQuietly(m.File);
    }
    std::uint64_t Length() const { return length_; }

    std::size_t Read(char* buffer, std::size_t size) {
        std::size_t done = 0;
        while (done < size && piece_ < pieces_.size()) {
            TPiece& p = pieces_[piece_];
            if (!p.File.empty()) {
                if (!in_.is_open()) in_.open(p.File, std::ios::binary);
                const std::uint64_t left = p.FileSize - offset_;
                in_.read(buffer + done, static_cast<std::streamsize>(std::min<std::uint64_t>(size - done, left)));
                const auto got = static_cast<std::size_t>(in_.gcount());
                if (got == 0) return done; // the file ended early: the stream breaks off
                done += got;
                offset_ += got;
                if (offset_ == p.FileSize) {
                    in_.close();
                    ++piece_;
                    offset_ = 0;
                }
            } else {
                const std::size_t n = std::min<std::size_t>(size - done, p.Text.size() - offset_);
                std::copy_n(p.Text.data() + offset_, n, buffer + done);
                done += n;
                offset_ += n;
                if (offset_ == p.Text.size()) {
                    ++piece_;
                    offset_ = 0;
                }
            }
        }
        return done;
    }

private:
    struct TPiece {
        std::string Text;
        std::string File;
        std::uint64_t FileSize = 0;
    };
    std::vector<TMember> members_;
    std::vector<TPiece> pieces_;
    std::uint64_t length_ = 0;
    std::size_t piece_ = 0;
    std::uint64_t offset_ = 0;
    std::ifstream in_;
};

std::string RandomSuffix() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(random()));
    return buffer;
}

} // namespace

TArchive OpenArchive(const std::string& dataBaseName) {
    const std::string stem = dataBaseName + ".backup-" + RandomSuffix();
    std::vector<FireDAC::TFDBackupFile> files{
        {dataBaseName, stem + kTemporary},
        {ChangeHistory::HistoryFileName(dataBaseName), stem + ".history" + kTemporary},
    };
    std::vector<TArchiveReader::TMember> members;
    try {
        const auto started = std::chrono::steady_clock::now();
        FireDAC::BackupDatabases(files, kBusyTimeout);
        std::uint64_t bytes = 0;
        for (const FireDAC::TFDBackupFile& file : files) {
            if (!file.Copied) continue;
            members.push_back({fs::path(file.Source).filename().string(), file.Target, fs::file_size(file.Target)});
            bytes += members.back().Size;
        }
        OnDemandDuration.Observe(std::chrono::steady_clock::now() - started);
        OnDemandBytes.Set(static_cast<std::int64_t>(bytes));
    } catch (...) {
        for (const FireDAC::TFDBackupFile& file : files) RemoveQuietly(file.Target);
        BackupsFailed.Inc();
        throw;
    }
    BackupsOk.Inc();
    auto reader = std::make_shared<TArchiveReader>(std::move(members));
    TArchive archive;
    archive.Length = reader->Length();
    archive.Read = [reader](char* buffer, std::size_t size) { return reader->Read(buffer, size); };
    return archive;
}

void RemoveInterruptedArchives(const std::string& dataBaseName) {
    const fs::path database(dataBaseName);
    const std::string prefix = database.filename().string() + ".backup-";
    std::error_code ec;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(database.parent_path().empty() ? "." : database.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string suffix = name.substr(prefix.size() + 16);
        const bool hex = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                     name.begin() + static_cast<std::ptrdiff_t>(prefix.size() + 16),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (hex && (suffix == kTemporary || suffix == std::string(".history") + kTemporary))
            RemoveQuietly(entry.path().string());
    }
}

// ---- schedule ------------------------------------------------------------------------------

namespace {

// "<stem>-" and the extension of the database, for the names of the scheduled backups.
struct TNaming {
    std::string Prefix, Extension;
};

TNaming NamingOf(const std::string& dataBaseName) {
    const fs::path path(dataBaseName);
    return {path.stem().string() + "-", path.extension().string()};
}

bool IsBackupName(const std::string& name, const TNaming& naming) {
    // <prefix>YYYYMMDD-HHMMSS<extension>, not a history file.
    if (name.size() != naming.Prefix.size() + 15 + naming.Extension.size()) return false;
    if (name.compare(0, naming.Prefix.size(), naming.Prefix) != 0) return false;
    if (name.compare(name.size() - naming.Extension.size(), naming.Extension.size(), naming.Extension) != 0)
        return false;
    const std::string stamp = name.substr(naming.Prefix.size(), 15);
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return false;
    return true;
}

void WriteLog(LoggerPro::TLogType level, const std::string& message) noexcept {
    try {
        LoggerProConfig::Log()->Log(level, message, "TBackupSchedule");
    } catch (...) {}
}

// The time a backup's name gives (UTC), in seconds: a name's year may lie beyond what the
// clock's own unit holds.
std::chrono::sys_seconds TimeOfName(const std::string& name, const TNaming& naming) {
    const std::string stamp = name.substr(naming.Prefix.size(), 15);
    const auto number = [&stamp](std::size_t at, std::size_t size) { return std::stoi(stamp.substr(at, size)); };
    const auto days = std::chrono::sys_days(std::chrono::year(number(0, 4)) / number(4, 2) / number(6, 2));
    return days + std::chrono::hours(number(9, 2)) + std::chrono::minutes(number(11, 2)) +
           std::chrono::seconds(number(13, 2));
}

// A name this much ahead of the clock is still taken as the clock's (a slewed or slightly
// stepped clock); further ahead, it was written under a clock that was wrong, or is wrong now.
constexpr std::chrono::minutes kAheadTolerance{1};

} // namespace

TBackupSchedule::TBackupSchedule(std::string dataBaseName, std::string folder, std::chrono::minutes interval, int keep)
    : dataBaseName_(std::move(dataBaseName)), folder_(std::move(folder)), interval_(interval), keep_(keep) {
    thread_ = std::thread([this] { Run(); });
}

TBackupSchedule::~TBackupSchedule() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::vector<TBackupSchedule::TFound> TBackupSchedule::Backups() {
    const TNaming naming = NamingOf(dataBaseName_);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::vector<TFound> found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        if (!IsBackupName(name, naming)) continue;
        TFound backup{name, TimeOfName(name, naming), false};
        backup.Ahead = backup.Time > now + kAheadTolerance;
        if (backup.Ahead && warnedAhead_.insert(name).second)
            WriteLog(LoggerPro::TLogType::Warning,
                     "The backup " + name +
                         " is named with a time later than the clock: it is not taken as a recent backup, and goes "
                         "first when older backups are removed");
        found.push_back(std::move(backup));
    }
    // Oldest first: the names ahead of the clock (written under a clock that is not today's),
    // then by the time of their names.
    std::sort(found.begin(), found.end(),
              [](const TFound& a, const TFound& b) { return a.Ahead != b.Ahead ? a.Ahead : a.Name < b.Name; });
    return found;
}

bool TBackupSchedule::RunOnce() {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{now - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    const TNaming naming = NamingOf(dataBaseName_);
    const std::string target = (fs::path(folder_) / (naming.Prefix + stamp + naming.Extension)).string();
    bool taken = false;
    try {
        TakeBackup(dataBaseName_, target);
        LastSuccess.Set(now.time_since_epoch().count());
        WriteLog(LoggerPro::TLogType::Info, "Backup written: " + target);
        taken = true;
    } catch (const std::exception& error) {
        WriteLog(LoggerPro::TLogType::Error, error.what());
        std::string data = "{\"target\":";
        FireDAC::AppendValueJSON(data, target);
        data += ",\"error\":";
        FireDAC::AppendValueJSON(data, std::string(error.what()));
        data += '}';
        Events::RecordStandalone(dataBaseName_, "backup.failed", data);
    }
    Prune(target);
    return taken;
}

void TBackupSchedule::Prune(const std::string& taken) {
    const TNaming naming = NamingOf(dataBaseName_);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        // Left by a backup that was interrupted (the service was killed during it).
        const bool ours = name.compare(0, naming.Prefix.size(), naming.Prefix) == 0;
        if (ours && name.find(kTemporary) != std::string::npos) RemoveQuietly(entry.path().string());
    }
    std::vector<TFound> backups = Backups();
    // The backup just taken is the newest, whatever its name says against the others'.
    const auto last = std::find_if(backups.begin(), backups.end(),
                                   [&](const TFound& b) { return (fs::path(folder_) / b.Name).string() == taken; });
    if (last != backups.end()) std::rotate(last, last + 1, backups.end());
    for (std::size_t i = 0; i + static_cast<std::size_t>(keep_) < backups.size(); ++i) {
        const std::string file = (fs::path(folder_) / backups[i].Name).string();
        RemoveQuietly(file); // the database first: its history alone is no backup
        RemoveQuietly(ChangeHistory::HistoryFileName(file));
    }
    // Histories whose database is gone (a removal that was interrupted).
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string marker = ".history" + naming.Extension;
        if (name.size() <= marker.size() || name.compare(name.size() - marker.size(), marker.size(), marker) != 0)
            continue;
        const std::string database = name.substr(0, name.size() - marker.size()) + naming.Extension;
        if (IsBackupName(database, naming) && !fs::exists(fs::path(folder_) / database, ec))
            RemoveQuietly(entry.path().string());
    }
}

void TBackupSchedule::Run() {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point start = Steady::now();
    Prune({}); // what an interrupted run left
    // The newest backup the clock can vouch for sets the first run; after it, the monotonic
    // clock alone times the schedule, so a step of the wall clock neither stops nor hurries it.
    Steady::time_point next = start;
    std::optional<Steady::time_point> succeeded; // the last success, by the monotonic clock
    const std::vector<TFound> found = Backups();
    if (!found.empty() && !found.back().Ahead) {
        // In seconds: a name may lie centuries back, beyond what the clock's own unit holds.
        const auto age =
            std::max(std::chrono::seconds::zero(),
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - found.back().Time);
        if (age < interval_) {
            succeeded = start - std::chrono::duration_cast<Steady::duration>(age);
            next = *succeeded + interval_;
            LastSuccess.Set(found.back().Time.time_since_epoch().count());
        }
    }
    bool overdue = false;
    std::unique_lock guard(lock_);
    for (;;) {
        // Overdue once no backup has succeeded for twice the interval (since the start, when none has).
        const Steady::time_point due = succeeded.value_or(start) + 2 * interval_;
        if (wake_.wait_until(guard, overdue ? next : std::min(next, due), [this] { return stopping_; })) return;
        guard.unlock();
        if (Steady::now() >= next) {
            if (RunOnce()) succeeded = Steady::now();
            next = Steady::now() + interval_;
        }
        const bool late = Steady::now() >= succeeded.value_or(start) + 2 * interval_;
        if (late && !overdue)
            WriteLog(LoggerPro::TLogType::Warning, "No scheduled backup has succeeded for twice the interval (" +
                                                       std::to_string(2 * interval_.count()) + " minutes)");
        if (!late && overdue) WriteLog(LoggerPro::TLogType::Info, "Scheduled backups succeed again");
        overdue = late;
        Overdue.Set(overdue ? 1 : 0);
        guard.lock();
    }
}

} // namespace Backup
