#include "ChangeSet.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "Error.h"
#include "Values.h"

namespace Quarnctl {

namespace {

using FireDAC::TFDValue;
using Columns = std::vector<std::pair<std::string, TFDValue>>;

[[noreturn]] void Refuse(const std::string& message) { throw Error(ExitCode::Usage, message); }

std::string DeltaNames() {
    std::string names;
    for (std::size_t i = 0; i < kDeltaCount; ++i) {
        if (i) names += i + 1 == kDeltaCount ? " or " : ", ";
        names += kDataSets[i].DeltaName;
    }
    return names;
}

const DataSetInfo* FindDelta(std::string_view name) {
    for (std::size_t i = 0; i < kDeltaCount; ++i)
        if (FireDAC::SameText(kDataSets[i].DeltaName, name)) return &kDataSets[i];
    return nullptr;
}

const boost::json::object& AsObject(const boost::json::value& value, const std::string& where, std::string_view what) {
    if (!value.is_object()) Refuse(fmt::format("{}: expected {}", where, what));
    return value.get_object();
}

// Column-to-value members of a JSON object, at least one, each column once.
Columns ReadColumns(const boost::json::value& value, const std::string& where) {
    const boost::json::object& object = AsObject(value, where, "an object of column names and values");
    if (object.empty()) Refuse(fmt::format("{}: names no column", where));
    Columns columns;
    for (const auto& member : object) {
        const std::string name(member.key());
        for (const auto& [seen, unused] : columns)
            if (FireDAC::SameText(seen, name)) Refuse(fmt::format("{}: column \"{}\" appears twice", where, name));
        columns.emplace_back(name, FromJson(member.value(), where + "." + name));
    }
    return columns;
}

void CheckMembers(const boost::json::object& object, const std::string& where,
                  std::initializer_list<std::string_view> allowed, std::initializer_list<std::string_view> required) {
    for (const auto& member : object)
        if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end())
            Refuse(fmt::format("{}: unknown member \"{}\"", where, std::string_view(member.key())));
    for (std::string_view name : required)
        if (!object.contains(name)) Refuse(fmt::format("{}: \"{}\" is missing", where, name));
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

enum class Affinity { Integer, Text, Blob, Real, Numeric };

// SQLite's rules for the affinity of a declared column type, in their order.
Affinity AffinityOf(std::string_view declaredType) {
    const std::string type = Upper(declaredType);
    auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
    if (has("INT")) return Affinity::Integer;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
    if (has("BLOB") || type.empty()) return Affinity::Blob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
    return Affinity::Numeric;
}

// The number a whole text spells (decimal integer or real), if any.
std::optional<TFDValue> Number(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    std::int64_t i = 0;
    if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last && !text.empty()) return i;
    double d = 0;
    if (auto r = std::from_chars(first, last, d);
        r.ec == std::errc() && r.ptr == last && !text.empty() && std::isfinite(d))
        return d;
    return std::nullopt;
}

std::string JsonOf(const Columns& columns) {
    std::vector<std::pair<std::string_view, const TFDValue*>> members;
    for (const auto& [name, value] : columns) members.emplace_back(name, &value);
    return JsonObjectText(members);
}

// A hash of a value that agrees with SameAsSqlite: values it calls equal hash alike (a REAL
// that is a whole number hashes as that INTEGER, so 2.0 as 2 and -0.0 as 0).
std::size_t HashAsSqlite(const TFDValue& value) noexcept {
    const auto mixed = [](std::size_t h, std::size_t kind) { return h ^ (kind * 0x9E3779B97F4A7C15ull); };
    const auto ofInteger = [&](std::int64_t i) { return mixed(std::hash<std::int64_t>{}(i), 1); };
    switch (FireDAC::StorageClassOf(value)) {
    case FireDAC::TFDStorageClass::Null: return mixed(0, 0);
    case FireDAC::TFDStorageClass::Integer: return ofInteger(std::get<std::int64_t>(value));
    case FireDAC::TFDStorageClass::Real: {
        const double d = std::get<double>(value);
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return ofInteger(static_cast<std::int64_t>(d));
        return mixed(std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d)), 1);
    }
    case FireDAC::TFDStorageClass::Text: return mixed(std::hash<std::string_view>{}(std::get<std::string>(value)), 3);
    case FireDAC::TFDStorageClass::Blob: {
        const FireDAC::TBytes& bytes = std::get<FireDAC::TBytes>(value);
        return mixed(
            std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
            4);
    }
    }
    return 0;
}

// The rows of one table, read once, and which of them a change has claimed.
struct CurrentRows {
    FireDAC::TFDMemTable Table;
    std::vector<bool> Claimed;

    // The rows by the values of a set of columns (ascending column numbers), made the first time
    // a key names those columns: each hash leads to its first row, and Next links the rows of
    // the same hash in row order. A lookup walks one chain and compares each row's values, so a
    // change costs the rows that share its key's hash, not all rows.
    struct Index {
        std::unordered_map<std::size_t, std::size_t> First;
        std::vector<std::size_t> Next;
    };
    std::map<std::vector<std::size_t>, Index> Indexes;

    static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

    // valueOf(k): the value of columns[k].
    template <class ValueOf>
    static std::size_t HashOf(const std::vector<std::size_t>& columns, const ValueOf& valueOf) {
        std::size_t h = 0;
        for (std::size_t k = 0; k < columns.size(); ++k) h = (h ^ HashAsSqlite(valueOf(k))) * 0x100000001B3ull + k;
        return h;
    }

    const Index& IndexOf(const std::vector<std::size_t>& columns) {
        auto [it, made] = Indexes.try_emplace(columns);
        Index& index = it->second;
        if (!made) return index;
        const std::size_t n = Table.Rows.size();
        index.Next.assign(n, kEnd);
        index.First.reserve(n);
        // From the last row back, each row put before the chain it joins: chains in row order.
        for (std::size_t r = n; r-- > 0;) {
            const FireDAC::TFDRow& row = Table.Rows[r];
            const std::size_t h = HashOf(columns, [&](std::size_t k) -> const TFDValue& { return row[columns[k]]; });
            auto [first, added] = index.First.try_emplace(h, r);
            if (!added) {
                index.Next[r] = first->second;
                first->second = r;
            }
        }
        return index;
    }
};

class Planner {
public:
    explicit Planner(const RowReader& read) : read_(read) {}

    void Plan(const TableChanges& table, ChangePlan& plan) {
        const DataSetInfo& ds = *table.DataSet;
        CurrentRows current = Read(table);
        const FireDAC::TFDTableMeta& meta = current.Table.Meta;
        FireDAC::TFDDelta delta(meta);

        // Deletes first, then updates, then inserts: a delete can free a unique value that a
        // later update or insert takes.
        for (ChangeKind kind : {ChangeKind::Delete, ChangeKind::Update, ChangeKind::Insert}) {
            for (const RowChange& change : table.Changes) {
                if (change.Kind != kind) continue;
                PlannedChange planned{std::string(ds.DeltaName), kind, {}, {}};
                if (kind == ChangeKind::Insert) {
                    // Only the named columns are sent, so the others take the table's DEFAULT.
                    FireDAC::TFDRow row(meta.Columns.size());
                    std::vector<bool> given(meta.Columns.size());
                    for (const auto& [name, value] : change.Values) {
                        const std::size_t j = Column(meta, ds, name, change.Where);
                        row[j] = value;
                        given[j] = true;
                    }
                    planned.Row = JsonOf(change.Values);
                    delta.AppendInsert(std::move(row), std::move(given));
                } else {
                    const FireDAC::TFDRow& now = Match(current, ds, change);
                    planned.Row = KeyJson(meta, now, change.Key);
                    // The values the writer read before, where it gives them, are the originals.
                    FireDAC::TFDRow original = now;
                    for (const auto& [name, value] : change.Was)
                        original[Column(meta, ds, name, change.Where + ".was")] = value;
                    if (kind == ChangeKind::Delete) {
                        delta.AppendDelete(original);
                    } else {
                        FireDAC::TFDRow updated = original;
                        std::vector<bool> changed(meta.Columns.size());
                        for (const auto& [name, value] : change.Values) {
                            const std::size_t j = Column(meta, ds, name, change.Where + ".set");
                            updated[j] = value;
                            changed[j] = true;
                            planned.Columns.push_back(meta.Columns[j].Name);
                        }
                        delta.AppendModify(original, std::move(updated), std::move(changed));
                    }
                }
                plan.Changes.push_back(std::move(planned));
            }
        }
        plan.Deltas.Add(std::string(ds.DeltaName), std::move(delta));
    }

private:
    CurrentRows Read(const TableChanges& table) {
        const DataSetInfo& ds = *table.DataSet;
        CurrentRows current;
        if (!ds.ByLicence) {
            current.Table = read_(ds, {});
        } else {
            // Usage rows come per licence: read each licence that a key names, or, for inserts
            // alone, no licence at all to learn the columns.
            std::vector<std::string> guids;
            std::unordered_set<std::string_view> named;
            for (const RowChange& change : table.Changes) {
                if (change.Kind == ChangeKind::Insert) continue;
                auto it = std::find_if(change.Key.begin(), change.Key.end(),
                                       [](const auto& c) { return FireDAC::SameText(c.first, "LicenseGUID"); });
                if (it == change.Key.end() || !std::holds_alternative<std::string>(it->second))
                    Refuse(fmt::format("{}.key: {} rows are read per licence, so the key must give LicenseGUID "
                                       "as text",
                                       change.Where, ds.DeltaName));
                const std::string& guid = std::get<std::string>(it->second);
                if (named.insert(guid).second) guids.push_back(guid);
            }
            if (guids.empty()) guids.push_back(kNoLicence);
            for (std::size_t i = 0; i < guids.size(); ++i) {
                FireDAC::TFDMemTable part = read_(ds, guids[i]);
                if (i == 0) {
                    current.Table = std::move(part);
                } else {
                    if (!(part.Meta == current.Table.Meta))
                        throw Error(
                            ExitCode::ServiceError,
                            fmt::format("the service returned different columns for {} of two licences", ds.Member));
                    for (FireDAC::TFDRow& row : part.Rows) current.Table.Rows.push_back(std::move(row));
                }
            }
        }
        current.Claimed.assign(current.Table.Rows.size(), false);
        return current;
    }

    static std::size_t Column(const FireDAC::TFDTableMeta& meta, const DataSetInfo& ds, const std::string& name,
                              const std::string& where) {
        const int j = meta.IndexOf(name);
        if (j < 0) {
            std::string names;
            for (const FireDAC::TFDColumn& c : meta.Columns) names += (names.empty() ? "" : ", ") + c.Name;
            Refuse(fmt::format("{}: {} has no column \"{}\" (its columns: {})", where, ds.Table, name, names));
        }
        return static_cast<std::size_t>(j);
    }

    const FireDAC::TFDRow& Match(CurrentRows& current, const DataSetInfo& ds, const RowChange& change) {
        const FireDAC::TFDTableMeta& meta = current.Table.Meta;
        std::vector<std::pair<std::size_t, TFDValue>> key;
        for (const auto& [name, value] : change.Key) {
            const std::size_t j = Column(meta, ds, name, change.Where + ".key");
            key.emplace_back(j, WithAffinity(value, meta.Columns[j].DeclaredType));
        }
        std::sort(key.begin(), key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::size_t> columns;
        for (const auto& k : key) columns.push_back(k.first);
        const CurrentRows::Index& index = current.IndexOf(columns);
        const std::size_t h =
            CurrentRows::HashOf(columns, [&](std::size_t k) -> const TFDValue& { return key[k].second; });
        std::size_t found = 0;
        std::size_t at = 0;
        const auto chain = index.First.find(h);
        for (std::size_t r = chain == index.First.end() ? CurrentRows::kEnd : chain->second; r != CurrentRows::kEnd;
             r = index.Next[r]) {
            const FireDAC::TFDRow& row = current.Table.Rows[r];
            if (std::all_of(key.begin(), key.end(),
                            [&](const auto& k) { return SameAsSqlite(row[k.first], k.second); })) {
                if (found++ == 0) at = r;
            }
        }
        const std::string shown = JsonOf(change.Key);
        if (found == 0)
            Refuse(fmt::format("{}: no current row of {} has the key {}; nothing was sent", change.Where, ds.Table,
                               shown));
        if (found > 1)
            Refuse(fmt::format("{}: the key {} matches {} rows of {}; give the primary key; nothing was sent",
                               change.Where, shown, found, ds.Table));
        if (current.Claimed[at])
            Refuse(fmt::format("{}: the row with the key {} is changed twice; put the changes together; nothing "
                               "was sent",
                               change.Where, shown));
        current.Claimed[at] = true;
        return current.Table.Rows[at];
    }

    // The row's primary key as JSON, or the written key when the table shows none.
    static std::string KeyJson(const FireDAC::TFDTableMeta& meta, const FireDAC::TFDRow& row, const Columns& written) {
        Columns key;
        for (std::size_t j = 0; j < meta.Columns.size(); ++j)
            if (meta.Columns[j].InPrimaryKey) key.emplace_back(meta.Columns[j].Name, row[j]);
        return JsonOf(key.empty() ? written : key);
    }

    const RowReader& read_;
};

} // namespace

std::size_t ChangeRequest::ChangeCount() const noexcept {
    std::size_t n = 0;
    for (const TableChanges& t : Tables) n += t.Changes.size();
    return n;
}

bool ChangeRequest::GivesOriginals() const noexcept {
    for (const TableChanges& t : Tables)
        for (const RowChange& c : t.Changes)
            if (!c.Was.empty()) return true;
    return false;
}

ChangeRequest ParseChangeSet(const boost::json::value& document) {
    if (!document.is_object())
        Refuse(fmt::format("the change set must be a JSON object with a member per table ({})", DeltaNames()));
    std::map<const DataSetInfo*, TableChanges> byTable;
    for (const auto& member : document.get_object()) {
        const std::string name(member.key());
        const DataSetInfo* ds = FindDelta(name);
        if (!ds) Refuse(fmt::format("unknown table \"{}\" in the change set: use {}", name, DeltaNames()));
        if (byTable.count(ds)) Refuse(fmt::format("table {} appears twice in the change set", ds->DeltaName));
        TableChanges& table = byTable[ds];
        table.DataSet = ds;

        const std::string where(ds->DeltaName);
        const boost::json::object& lists = AsObject(member.value(), where, "an object with insert, update or delete");
        CheckMembers(lists, where, {"insert", "update", "delete"}, {});
        for (ChangeKind kind : {ChangeKind::Insert, ChangeKind::Update, ChangeKind::Delete}) {
            const char* listName = kind == ChangeKind::Insert   ? "insert"
                                   : kind == ChangeKind::Update ? "update"
                                                                : "delete";
            const boost::json::value* list = lists.if_contains(listName);
            if (!list) continue;
            if (!list->is_array()) Refuse(fmt::format("{}.{}: expected an array", where, listName));
            for (std::size_t i = 0; i < list->get_array().size(); ++i) {
                const boost::json::value& item = list->get_array()[i];
                RowChange change;
                change.Kind = kind;
                change.Where = fmt::format("{}.{}[{}]", where, listName, i);
                if (kind == ChangeKind::Insert) {
                    change.Values = ReadColumns(item, change.Where);
                } else {
                    const boost::json::object& object = AsObject(item, change.Where, "an object");
                    if (kind == ChangeKind::Update)
                        CheckMembers(object, change.Where, {"key", "set", "was"}, {"key", "set"});
                    else
                        CheckMembers(object, change.Where, {"key", "was"}, {"key"});
                    change.Key = ReadColumns(object.at("key"), change.Where + ".key");
                    if (const boost::json::value* was = object.if_contains("was"))
                        change.Was = ReadColumns(*was, change.Where + ".was");
                    if (kind == ChangeKind::Update)
                        change.Values = ReadColumns(object.at("set"), change.Where + ".set");
                }
                table.Changes.push_back(std::move(change));
            }
        }
    }
    ChangeRequest request;
    for (std::size_t i = 0; i < kDeltaCount; ++i) {
        auto it = byTable.find(&kDataSets[i]);
        if (it != byTable.end() && !it->second.Changes.empty()) request.Tables.push_back(std::move(it->second));
    }
    return request;
}

ChangePlan PlanChanges(const ChangeRequest& request, const RowReader& read) {
    ChangePlan plan;
    Planner planner(read);
    for (std::size_t i = 0; i < kDeltaCount; ++i) {
        const DataSetInfo& ds = kDataSets[i];
        auto it = std::find_if(request.Tables.begin(), request.Tables.end(),
                               [&](const TableChanges& t) { return t.DataSet == &ds; });
        if (it != request.Tables.end()) {
            planner.Plan(*it, plan);
        } else {
            FireDAC::TFDTableMeta placeholder;
            placeholder.TableName = std::string(ds.Table);
            placeholder.Columns.push_back(FireDAC::TFDColumn{"rowid", "", false, false, true});
            plan.Deltas.Add(std::string(ds.DeltaName), FireDAC::TFDDelta(std::move(placeholder)));
        }
    }
    return plan;
}

TFDValue WithAffinity(TFDValue value, std::string_view declaredType) {
    const Affinity affinity = AffinityOf(declaredType);
    switch (affinity) {
    case Affinity::Blob: return value;
    case Affinity::Text:
        if (auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
        return value;
    case Affinity::Integer:
    case Affinity::Numeric:
    case Affinity::Real: break;
    }
    if (auto* text = std::get_if<std::string>(&value)) {
        if (std::optional<TFDValue> number = Number(*text)) value = *number;
    }
    if (affinity == Affinity::Real) {
        if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    } else if (auto* d = std::get_if<double>(&value)) {
        // A REAL that is a whole number small enough is stored as INTEGER in these columns.
        if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    }
    return value;
}

bool SameAsSqlite(const TFDValue& a, const TFDValue& b) { return FireDAC::SameAsSqlite(a, b); }

} // namespace Quarnctl
