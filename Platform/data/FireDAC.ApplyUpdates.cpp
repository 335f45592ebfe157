// Writing a change set's deltas to their tables: TTableWriter runs a delta's changes in order,
// each under its own savepoint, with the parts of FireDAC.ApplyParts.h (the target table and
// its statements, the rows as stored, the conflict check, the row observer).
#include <optional>

#include <fmt/format.h>

#include "FireDAC.ApplyParts.h"

namespace FireDAC {

namespace {

using namespace Apply;

// Row errors: the row's data was refused. Anything else (busy, I/O, full disk, corruption,
// out of memory) ends the whole application.
bool IsRowError(const EFDException& e) noexcept {
    const auto* engine = dynamic_cast<const EFDDBEngineException*>(&e);
    if (!engine) return true;
    switch (engine->ErrorCode() & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
    case SQLITE_ERROR: return true;
    default: return false;
    }
}

class TTableWriter {
public:
    TTableWriter(TFDConnection& connection, std::string_view selectCommandText, const TFDDelta& delta,
                 bool checkOriginals, const std::function<void(const TFDAppliedRow&)>& observer)
        : conn_(connection), delta_(delta), table_(connection, selectCommandText, delta.Meta), check_(checkOriginals) {
        if (check_ || observer) rows_.emplace(connection, table_);
        if (observer) observer_.emplace(connection, table_, *rows_, observer);
    }

    std::size_t Run(TFDJSONErrors& errors) {
        std::size_t failed = 0;
        for (const TFDChange& change : delta_.Changes) {
            TFDSavepoint savepoint = conn_.StartSavepoint();
            if (observer_) observer_->Forget();
            try {
                Write(change);
                savepoint.Release();
            } catch (const EFDException& e) {
                // A row error is undone alone and recorded; when the savepoint is gone, SQLite
                // has rolled back the whole transaction and the error ends the application.
                if (!IsRowError(e) || !savepoint.Rollback()) throw;
                errors.Add(e);
                ++failed;
                continue;
            }
            // Whatever the observer fails with ends the application: the row stays written only
            // with what the observer makes of it.
            if (observer_) observer_->Notify();
        }
        return failed;
    }

private:
    // Runs st to its end and returns the number of rows it changed.
    sqlite3_int64 Step(sqlite3_stmt* st) {
        struct TReset {
            sqlite3_stmt* st;
            ~TReset() { sqlite3_reset(st); }
        } reset{st};
        const int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) throw conn_.EngineError(rc);
        return sqlite3_changes64(conn_.Handle());
    }

    void CheckOneRow(sqlite3_int64 changed, const char* what) const {
        if (changed != 1)
            throw EFDException(fmt::format("{} of a row of table \"{}\" affected {} rows instead of 1 "
                                           "(row not found by its key)",
                                           what, table_.Name(), changed));
    }

    // Whether the change writes a value of LargeValueBytes or more.
    static bool WritesLargeValue(const TFDChange& change) {
        for (const TFDValue& value : change.Current) {
            const auto* text = std::get_if<std::string>(&value);
            const auto* bytes = std::get_if<TBytes>(&value);
            if ((text && text->size() >= LargeValueBytes) || (bytes && bytes->size() >= LargeValueBytes)) return true;
        }
        return false;
    }

    // The row a change finds by its key, as stored, when it is checked or observed.
    void ReadBefore(const TFDChange& change, sqlite3_int64& rowid, const std::vector<bool>* picked, const char* what) {
        if (!rows_) return;
        if (!rows_->ReadByKey(change.Original, before_, rowid)) CheckOneRow(0, what);
        if (check_) CheckUnchanged(table_, change, before_, picked);
    }

    void Write(const TFDChange& change) {
        const std::size_t n = delta_.Meta.Columns.size();
        switch (change.Kind) {
        case TFDChangeKind::Inserted: {
            const auto given = [&](std::size_t j) { return change.Changed.empty() || change.Changed[j]; };
            for (std::size_t j = 0; j < n; ++j)
                if (given(j)) table_.CheckColumn(j);
            sqlite3_stmt* st = table_.Statement(change.Kind, change.Changed);
            int index = 1;
            for (std::size_t j = 0; j < n; ++j)
                if (given(j)) Bind(conn_, st, index++, change.Current[j]);
            {
                std::optional<TFDSmallCache> small;
                if (WritesLargeValue(change)) small.emplace(conn_, table_.Schema());
                Step(st);
            }
            if (observer_) observer_->Inserted(change);
            break;
        }
        case TFDChangeKind::Modified: {
            bool any = false;
            for (std::size_t j = 0; j < n; ++j) {
                if (!change.Changed[j]) continue;
                table_.CheckColumn(j);
                any = true;
            }
            if (!any) return; // nothing changed, nothing to write
            table_.CheckKey();
            sqlite3_stmt* st = table_.Statement(change.Kind, change.Changed);
            sqlite3_int64 rowid = 0;
            ReadBefore(change, rowid, &change.Changed, "The update");
            int index = 1;
            for (std::size_t j = 0; j < n; ++j)
                if (change.Changed[j]) Bind(conn_, st, index++, change.Current[j]);
            for (std::size_t j : table_.DeltaKey()) Bind(conn_, st, index++, change.Original[j]);
            {
                std::optional<TFDSmallCache> small;
                if (WritesLargeValue(change)) small.emplace(conn_, table_.Schema());
                CheckOneRow(Step(st), "The update");
            }
            if (observer_) observer_->Updated(change, rowid, before_);
            break;
        }
        case TFDChangeKind::Deleted: {
            table_.CheckKey();
            sqlite3_stmt* st = table_.Statement(change.Kind, {});
            sqlite3_int64 rowid = 0;
            ReadBefore(change, rowid, nullptr, "The delete");
            int index = 1;
            for (std::size_t j : table_.DeltaKey()) Bind(conn_, st, index++, change.Original[j]);
            CheckOneRow(Step(st), "The delete");
            if (observer_) observer_->Deleted(before_);
            break;
        }
        }
    }

    TFDConnection& conn_;
    const TFDDelta& delta_;
    TTargetTable table_;
    bool check_;
    std::optional<TStoredRows> rows_;      // when checked or observed
    std::optional<TRowObserver> observer_; // when observed
    TFDRow before_;                        // update, delete: the row before, as stored
};

} // namespace

std::size_t TFDJSONDeltasApplyUpdates::ApplyUpdates(std::string_view name, TFDQuery& selectCommand) {
    return ApplyUpdates(name, selectCommand.RequireConnection(), selectCommand.SQL);
}

std::size_t TFDJSONDeltasApplyUpdates::ApplyUpdates(std::string_view name, TFDConnection& connection,
                                                    std::string_view selectCommandText) {
    const TFDDelta* delta = deltas_.Find(name);
    if (!delta)
        throw EArgumentOutOfRangeException(
            fmt::format("Argument out of range: the change set holds no delta named \"{}\"", name));
    if (delta->Changes.empty()) return 0;
    return connection.Guard(&connection, [&] {
        TTableWriter writer(connection, selectCommandText, *delta, CheckOriginals, OnRowApplied);
        return writer.Run(errors_);
    });
}

} // namespace FireDAC
