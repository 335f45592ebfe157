#include "FireDAC.Backup.h"

#include <filesystem>
#include <memory>

#include <sqlite3.h>

#include "FireDAC.h"
#include "System.h"

namespace FireDAC {

namespace {

struct TClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using TDatabase = std::unique_ptr<sqlite3, TClose>;

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
    throw EFDException(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

TDatabase Open(const std::string& file, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    TDatabase db(raw);
    if (rc != SQLITE_OK) Fail(raw, "cannot open " + file);
    return db;
}

void Exec(sqlite3* db, const std::string& sql, const std::string& what) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, what);
}

} // namespace

void BackupDatabases(std::vector<TFDBackupFile>& files, std::chrono::milliseconds busyTimeout) {
    if (files.empty()) return;
    TDatabase source = Open(files[0].Source, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(source.get(), static_cast<int>(busyTimeout.count()));
    std::vector<std::string> schemas{"main"};
    for (std::size_t i = 1; i < files.size(); ++i) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(files[i].Source, ec)) {
            schemas.emplace_back();
            continue;
        }
        schemas.push_back("backup" + std::to_string(i));
        sqlite3_stmt* st = nullptr;
        const std::string sql = "ATTACH DATABASE ? AS " + schemas.back();
        if (sqlite3_prepare_v2(source.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            Fail(source.get(), "cannot attach " + files[i].Source);
        sqlite3_bind_text(st, 1, files[i].Source.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) Fail(source.get(), "cannot attach " + files[i].Source);
    }
    // One read transaction over every file: the copies below all read this one state.
    Exec(source.get(), "BEGIN", "cannot start the backup of " + files[0].Source);
    for (const std::string& schema : schemas)
        if (!schema.empty())
            Exec(source.get(), "SELECT count(*) FROM " + schema + ".sqlite_master",
                 "cannot read " + files[0].Source + " (" + schema + ")");
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (schemas[i].empty()) continue;
        std::error_code ignored;
        std::filesystem::remove(files[i].Target, ignored);
        TDatabase target = Open(files[i].Target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // A copy that fails is thrown away whole: it needs no journal of its own.
        Exec(target.get(), "PRAGMA journal_mode = OFF", "cannot prepare " + files[i].Target);
        sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), schemas[i].c_str());
        if (backup == nullptr) Fail(target.get(), "cannot back up to " + files[i].Target);
        // Some pages at a time: the read transaction keeps the source still between steps.
        int rc;
        while ((rc = sqlite3_backup_step(backup, 1024)) == SQLITE_OK) {}
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) Fail(target.get(), "cannot back up " + files[i].Source + " to " + files[i].Target);
        files[i].Copied = true;
    }
    Exec(source.get(), "COMMIT", "cannot end the backup of " + files[0].Source);
}

std::string IntegrityCheck(const std::string& file) {
    TDatabase db = Open(file, SQLITE_OPEN_READONLY);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check(1)", -1, &st, nullptr) != SQLITE_OK)
        Fail(db.get(), "cannot check " + file);
    std::string result;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        result = text ? text : "";
    } else {
        result = sqlite3_errmsg(db.get());
    }
    sqlite3_finalize(st);
    return result;
}

void PublishBackup(const std::vector<TBackupCopy>& copies) {
    namespace fs = std::filesystem;
    const auto removeQuietly = [](const std::string& file) {
        std::error_code ignored;
        fs::remove(file, ignored);
    };
    try {
        for (const TBackupCopy& copy : copies) {
            if (!copy.Present) continue;
            const std::string check = IntegrityCheck(copy.Temporary);
            if (check != "ok") throw EFDException("the copy of " + copy.Final + " is damaged: " + check);
            System::FlushToDisk(copy.Temporary);
        }
        for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
            if (copy->Present)
                fs::rename(copy->Temporary, copy->Final);
            else
                removeQuietly(copy->Final);
        }
        if (!copies.empty()) {
            const fs::path folder = fs::path(copies.front().Final).parent_path();
            System::FlushToDisk(folder.empty() ? "." : folder.string());
        }
    } catch (...) {
        for (const TBackupCopy& copy : copies) removeQuietly(copy.Temporary);
        throw;
    }
}

} // namespace FireDAC
