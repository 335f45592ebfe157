// Turning a written change set into the service's change set: the form is checked, keys must
// pick exactly one current row, deltas carry the current rows as original values, all five
// names go in the service's order, and the result survives the wire format.
#include <map>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChangeSet.h"
#include "Error.h"
#include "ErrorOf.h"
#include "FireDAC.JSON.h"

namespace Quarnctl {
namespace {

using FireDAC::TFDChangeKind;
using FireDAC::TFDValue;

// Shorthand for typed cell values. The explicit 64-bit integer and string parameters keep fixtures
// from holding a narrower integer or a character pointer by mistake; a plain TFDValue{} stands for
// NULL.
TFDValue I(std::int64_t v) { return TFDValue(v); }
TFDValue T(std::string v) { return TFDValue(std::move(v)); }

// The two licences that the License and LicenseStat rows refer to. The JSON in
// BuildsDeltasFromTheCurrentRows spells both values out again as literals, so a change here must
// be repeated there.
const std::string kGuidA = "{AAAAAAAA-0000-0000-0000-000000000001}";
const std::string kGuidB = "{BBBBBBBB-0000-0000-0000-000000000002}";

// Current rows as the service would return them, and a record of what was read.
class FakeService {
public:
    // Tables are stored under their database name, so the Products data set is found as "Product".
    // There is no Company entry: planning a change to it would fail in the reader's lookup.
    FakeService() {
        Add("License", {{"LicenseGUID", "TEXT", true, true, false}, {"Seats", "INTEGER", true, false, false},
                        {"Notes", "TEXT", true, false, true}},
            {{T(kGuidA), I(1), T("first")}, {T(kGuidB), I(5), TFDValue{}}});
        // LicenseGUID has to stay the second column, because the reader filters on index 1.
        // Licence A owns rows 1 and 2, licence B owns row 3.
        Add("LicenseStat", {{"StatID", "INTEGER", true, true, true}, {"LicenseGUID", "TEXT", true, false, false},
                            {"LaunchCount", "INTEGER", true, false, false}},
            {{I(1), T(kGuidA), I(10)}, {I(2), T(kGuidA), I(20)}, {I(3), T(kGuidB), I(30)}});
        // Rows 2 and 3 share the value "dark" on purpose: a key on Value then matches two rows,
        // which the KeyMatchesTwoRows case relies on.
        Add("Settings", {{"SettingID", "INTEGER", true, true, true}, {"Name", "TEXT", true, false, false},
                         {"Value", "TEXT", true, false, true}},
            {{I(1), T("TrialDays"), T("30")}, {I(2), T("Theme"), T("dark")}, {I(3), T("Other"), T("dark")}});
        Add("Product", {{"ProductID", "INTEGER", true, true, true}, {"Price", "REAL", true, false, false}},
            {{I(1), TFDValue(49.0)}});
    }

    // The returned reader holds a pointer to this object, so the fake must outlive it. In Plan()
    // it is a temporary used within one call.
    RowReader Reader() {
        return [this](const DataSetInfo& ds, const std::string& guid) {
            // Logged before the lookup, so a read that then fails is still recorded. A per-licence
            // read appears as GetLicenseStats({AAAAAAAA-...}), any other as the bare operation
            // name.
            Reads.push_back(std::string(ds.Operation) + (ds.ByLicence ? "(" + guid + ")" : ""));
            // A copy, so that filtering by licence below leaves the stored rows intact for the
            // next read. at() throws for a table without a fixture instead of adding an empty one.
            FireDAC::TFDMemTable table = tables_.at(std::string(ds.Table));
            // Only rows are dropped. A licence that matches nothing gives an empty table that
            // still has its column list, which planning an insert depends on.
            if (ds.ByLicence)
                std::erase_if(table.Rows, [&](const FireDAC::TFDRow& r) { return std::get<std::string>(r[1]) != guid; });
            return table;
        };
    }

    // In call order with repeats kept, so a comparison with the whole vector also proves that
    // nothing was read twice.
    std::vector<std::string> Reads;

private:
    void Add(const std::string& table, std::vector<FireDAC::TFDColumn> columns, std::vector<FireDAC::TFDRow> rows) {
        FireDAC::TFDMemTable& t = tables_[table];
        t.Meta.TableName = table;
        t.Meta.Columns = std::move(columns);
        t.Rows = std::move(rows);
    }
    std::map<std::string, FireDAC::TFDMemTable> tables_;
};

// Runs both stages, form check and planning, and lets their errors through. The text must be valid
// JSON, since boost's parser throws its own error before ParseChangeSet is reached.
ChangePlan Plan(FakeService& service, const char* json) {
    return PlanChanges(ParseChangeSet(boost::json::parse(json)), service.Reader());
}

// The reference points into the plan, so the plan has to be a named variable that lives as long as
// the result. A missing name throws, which fails the test instead of dereferencing null.
const FireDAC::TFDDelta& DeltaOf(const ChangePlan& plan, std::string_view name) {
    const FireDAC::TFDDelta* delta = plan.Deltas.Find(name);
    if (!delta) throw std::runtime_error("no delta " + std::string(name));
    return *delta;
}

// ---- the written form -----------------------------------------------------------------------

struct FormCase {
    // Becomes part of the generated test name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* Name;
    const char* Json;
    const char* Message; // part of the refusal
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.Name; }

class RefusedFormTest : public ::testing::TestWithParam<FormCase> {};

// No reader is passed in, so each of these refusals is decided from the written form alone, before
// any current row is known.
TEST_P(RefusedFormTest, IsAUsageErrorNamingThePlace) {
    const auto e = ErrorOf([] { ParseChangeSet(boost::json::parse(GetParam().Json)); });
    ASSERT_TRUE(e) << "accepted";
    EXPECT_EQ(e->Code(), ExitCode::Usage);
    EXPECT_THAT(e->what(), ::testing::HasSubstr(GetParam().Message));
}

// Places are written as table, list and zero-based index, as in License.insert[0]. TableTwice and
// ColumnTwice repeat a name in another letter case, which shows that duplicates are detected after
// case is ignored. TableName shows that the change-set name "Products" is accepted but the table
// name "Product" is not.
INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedFormTest,
    ::testing::Values(
        FormCase{"NotAnObject", "[1]", "must be a JSON object"},
        FormCase{"TableName", R"({"Product":{}})", "unknown table \"Product\""},
        FormCase{"ViewCannotChange", R"({"LicenseView":{}})", "unknown table \"LicenseView\""},
        FormCase{"TableTwice", R"({"License":{},"license":{}})", "appears twice"},
        FormCase{"UnknownList", R"({"License":{"upsert":[]}})", "License: unknown member \"upsert\""},
        FormCase{"ListNotArray", R"({"License":{"insert":{}}})", "License.insert: expected an array"},
        FormCase{"EmptyInsert", R"({"License":{"insert":[{}]}})", "License.insert[0]: names no column"},
        FormCase{"UpdateWithoutSet", R"({"Settings":{"update":[{"key":{"SettingID":1}}]}})",
                 "Settings.update[0]: \"set\" is missing"},
        FormCase{"DeleteWithSet", R"({"Settings":{"delete":[{"key":{"SettingID":1},"set":{"Value":1}}]}})",
                 "Settings.delete[0]: unknown member \"set\""},
        FormCase{"EmptyKey", R"({"Settings":{"delete":[{"key":{}}]}})", "Settings.delete[0].key: names no column"},
        FormCase{"ColumnTwice", R"({"Settings":{"insert":[{"Name":"a","name":"b"}]}})", "column \"name\" appears twice"},
        FormCase{"ArrayValue", R"({"Settings":{"insert":[{"Name":[1]}]}})", "Settings.insert[0].Name"},
        FormCase{"InsertWithWas", R"({"Settings":{"insert":[{"was":{"Name":"a"}}]}})", "Settings.insert[0].was"},
        FormCase{"EmptyWas", R"({"Settings":{"delete":[{"key":{"SettingID":1},"was":{}}]}})",
                 "Settings.delete[0].was: names no column"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Company is written first but comes out second. The key column "x" does not exist in License and
// still passes here: column names are checked only in planning, against the table that was read.
TEST(ChangeSetForm, NamesIgnoreLetterCaseAndTablesComeInServiceOrder) {
    const ChangeRequest request = ParseChangeSet(boost::json::parse(
        R"({"company":{"delete":[{"key":{"CompanyID":1}}]},"LICENSE":{"delete":[{"key":{"x":1}}]},"Settings":{}})"));
    ASSERT_EQ(request.Tables.size(), 2u); // Settings holds no change
    EXPECT_EQ(request.Tables[0].DataSet->DeltaName, "License");
    EXPECT_EQ(request.Tables[1].DataSet->DeltaName, "Company");
    EXPECT_EQ(request.ChangeCount(), 2u);
}

// ---- planning against current rows ----------------------------------------------------------

TEST(PlanChanges, BuildsDeltasFromTheCurrentRows) {
    FakeService service;
    // The insert is written first and the delete last, the reverse of the order expected in the
    // delta, so the test would notice if the written order were simply kept.
    const ChangePlan plan = Plan(service, R"({
        "License": {"insert": [{"LicenseGUID": "{NEW}", "seats": 3}],
                    "update": [{"key": {"LicenseGUID": ")" "{AAAAAAAA-0000-0000-0000-000000000001}" R"("},
                                "set": {"Notes": null, "Seats": 2}}],
                    "delete": [{"key": {"LicenseGUID": ")" "{BBBBBBBB-0000-0000-0000-000000000002}" R"("}}]}})");

    // All five names in the service's order; the untouched ones empty.
    ASSERT_EQ(plan.Deltas.Count(), 5u);
    const char* names[] = {"License", "LicenseStat", "Settings", "Products", "Company"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(plan.Deltas[i].Name, names[i]);
        if (i > 0) {
            EXPECT_TRUE(plan.Deltas[i].Delta.Changes.empty());
        }
    }
    // One read serves all three changes to License, and the four untouched tables cost none.
    EXPECT_EQ(service.Reads, std::vector<std::string>{"GetLicenses"}); // only the touched table

    const FireDAC::TFDDelta& license = DeltaOf(plan, "License");
    EXPECT_EQ(license.Meta.Columns.size(), 3u);
    ASSERT_EQ(license.Changes.size(), 3u);
    // Delete, then update, then insert.
    EXPECT_EQ(license.Changes[0].Kind, TFDChangeKind::Deleted);
    // Seats is 5 only in licence B's row, so this shows that the delete took its original values
    // from the row its key picked.
    EXPECT_TRUE(FireDAC::SameValue(license.Changes[0].Original[1], I(5)));
    const FireDAC::TFDChange& update = license.Changes[1];
    EXPECT_EQ(update.Kind, TFDChangeKind::Modified);
    EXPECT_EQ(update.Original, (FireDAC::TFDRow{T(kGuidA), I(1), T("first")}));
    EXPECT_EQ(update.Current, (FireDAC::TFDRow{T(kGuidA), I(2), TFDValue{}}));
    // Flags follow the table's column order, not the order in "set": LicenseGUID is unchanged,
    // Seats goes from 1 to 2, and Notes from "first" to NULL.
    EXPECT_EQ(update.Changed, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(license.Changes[2].Kind, TFDChangeKind::Inserted);
    // Notes was not named and is NULL here, just like a column set to null explicitly; only the
    // Changed flag below tells the two apart.
    EXPECT_EQ(license.Changes[2].Current, (FireDAC::TFDRow{T("{NEW}"), I(3), TFDValue{}}));
    // Only the named columns are sent, so the table's DEFAULT applies to the others.
    EXPECT_EQ(license.Changes[2].Changed, (std::vector<bool>{true, true, false}));

    // The descriptions run parallel to the delta's changes, here delete, update, insert, so index
    // 1 is the update.
    ASSERT_EQ(plan.Changes.size(), 3u);
    EXPECT_EQ(plan.Changes[1].Row, R"({"LicenseGUID":")" + kGuidA + R"("})");
    // Notes stands before Seats, as in the written "set" and unlike the table's column order.
    EXPECT_EQ(plan.Changes[1].Columns, (std::vector<std::string>{"Notes", "Seats"}));
    EXPECT_EQ(plan.Changes[2].Row, R"({"LicenseGUID":"{NEW}","seats":3})");

    // The planned change set goes through the wire format unchanged.
    const FireDAC::TFDJSONDeltas back = FireDAC::DeltasFromJSON(FireDAC::DeltasToJSON(plan.Deltas));
    ASSERT_EQ(back.Count(), 5u);
    EXPECT_EQ(back[0].Delta.Meta, license.Meta);
    EXPECT_EQ(back[0].Delta.Changes[1].Changed, update.Changed);
    EXPECT_EQ(back[0].Delta.Changes[2].Changed, license.Changes[2].Changed);
    // An untouched delta still carries its table name, although Company was never read.
    EXPECT_EQ(back[4].Delta.Meta.TableName, "Company");
}

// The key value takes on the column's declared type before it is compared: "2" becomes 2 for
// SettingID, and 49 becomes 49.0 for Price.
TEST(PlanChanges, KeysCompareAsSqliteDoes) {
    FakeService service;
    // Text "2" for an INTEGER key, 49 for a REAL 49.0, any unique column as key.
    const ChangePlan plan = Plan(service, R"({
        "Settings": {"update": [{"key": {"SettingID": "2"}, "set": {"Value": "light"}},
                                {"key": {"name": "TrialDays"}, "set": {"Value": "60"}}]},
        "Products": {"delete": [{"key": {"Price": 49}}]}})");
    const FireDAC::TFDDelta& settings = DeltaOf(plan, "Settings");
    ASSERT_EQ(settings.Changes.size(), 2u);
    // Updates keep their written order among themselves, so the row with SettingID 2 comes before
    // the one with SettingID 1.
    EXPECT_TRUE(FireDAC::SameValue(settings.Changes[0].Original[0], I(2)));
    EXPECT_TRUE(FireDAC::SameValue(settings.Changes[1].Original[0], I(1)));
    EXPECT_EQ(DeltaOf(plan, "Products").Changes.size(), 1u);
}

// Keys are looked up by hash among many rows: values SQLite calls equal must find each other
// across storage classes (2 and 2.0, 0 and -0.0), keys of several columns in any order and
// letter case, and a key that two rows share is still counted twice.
TEST(PlanChanges, KeysFindTheirRowAmongManyRows) {
    FireDAC::TFDMemTable settings;
    settings.Meta.TableName = "Settings";
    settings.Meta.Columns = {{"SettingID", "INTEGER", true, true, true},
                             {"Name", "TEXT", true, false, false},
                             {"Value", "", true, false, true}}; // no type: keys keep their storage class
    for (std::int64_t i = 1; i <= 1000; ++i)
        settings.Rows.push_back({I(i), T("n" + std::to_string(i)), T("v" + std::to_string(i))});
    const std::vector<TFDValue> special = {TFDValue(2.0), TFDValue(-0.0), TFDValue(2.5), FireDAC::TBytes{1, 2},
                                           TFDValue{},    I(3),           TFDValue(3.0), T("2")};
    for (std::size_t k = 0; k < special.size(); ++k)
        settings.Rows.push_back({I(static_cast<std::int64_t>(1001 + k)), T("s" + std::to_string(k)), special[k]});
    const RowReader read = [&](const DataSetInfo&, const std::string&) { return settings; };
    const auto plan = [&](const std::string& updates) {
        return PlanChanges(ParseChangeSet(boost::json::parse(R"({"Settings":{"update":[)" + updates + "]}}")), read);
    };

    const ChangePlan found = plan(R"({"key":{"Value":2},"set":{"Name":"a"}},
                                     {"key":{"Value":0},"set":{"Name":"b"}},
                                     {"key":{"Value":2.5},"set":{"Name":"c"}},
                                     {"key":{"Value":{"$blob":"AQI="}},"set":{"Name":"d"}},
                                     {"key":{"Value":null},"set":{"Name":"e"}},
                                     {"key":{"Value":"2"},"set":{"Name":"f"}},
                                     {"key":{"name":"n500","SettingID":500},"set":{"Name":"g"}},
                                     {"key":{"SettingID":"7","NAME":"n7"},"set":{"Name":"h"}},
                                     {"key":{"Value":"v1000"},"set":{"Name":"i"}})");
    const std::vector<std::int64_t> ids = {1001, 1002, 1003, 1004, 1005, 1008, 500, 7, 1000};
    const FireDAC::TFDDelta& delta = DeltaOf(found, "Settings");
    ASSERT_EQ(delta.Changes.size(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k)
        EXPECT_TRUE(FireDAC::SameValue(delta.Changes[k].Original[0], I(ids[k]))) << "change " << k;

    for (const auto& [updates, message] :
         std::vector<std::pair<std::string, std::string>>{
             {R"({"key":{"Value":3},"set":{"Name":"x"}})", "matches 2 rows"},
             {R"({"key":{"Value":2.25},"set":{"Name":"x"}})", "no current row"},
             {R"({"key":{"SettingID":9,"Name":"n8"},"set":{"Name":"x"}})", "no current row"},
             {R"({"key":{"SettingID":8},"set":{"Name":"x"}},{"key":{"Name":"n8"},"set":{"Name":"y"}})",
              "Settings.update[1]: the row with the key {\"Name\":\"n8\"} is changed twice"}}) {
        const auto e = ErrorOf([&] { plan(updates); });
        ASSERT_TRUE(e) << updates;
        EXPECT_THAT(e->what(), ::testing::HasSubstr(message)) << updates;
    }
}

// "was" gives the values a script read earlier: they, not what planning reads now, go as the
// original values, so that the service refuses the change when the row no longer holds them.
TEST(PlanChanges, WasValuesAreSentAsTheOriginals) {
    FakeService service;
    const ChangePlan plan = Plan(service, R"({
        "Settings": {"update": [{"key": {"SettingID": 1}, "was": {"Value": "29"}, "set": {"Value": "30"}}],
                     "delete": [{"key": {"SettingID": 2}, "was": {"name": "Old theme"}}]}})");
    const FireDAC::TFDDelta& settings = DeltaOf(plan, "Settings");
    ASSERT_EQ(settings.Changes.size(), 2u);
    // The delete goes first although it is written second. "was" replaces just the column it
    // names: Name becomes "Old theme", while Value keeps the "dark" that was read.
    EXPECT_EQ(settings.Changes[0].Original, (FireDAC::TFDRow{I(2), T("Old theme"), T("dark")})) << "the delete";
    EXPECT_EQ(settings.Changes[1].Original, (FireDAC::TFDRow{I(1), T("TrialDays"), T("29")}));
    // The new value "30" equals what the row holds now, yet the update stays in the plan, because
    // its original is the given "29".
    EXPECT_EQ(settings.Changes[1].Current, (FireDAC::TFDRow{I(1), T("TrialDays"), T("30")}));
    EXPECT_TRUE(ParseChangeSet(boost::json::parse(R"({"Settings":{"delete":[{"key":{"SettingID":2},"was":{"Value":1}}]}})"))
                    .GivesOriginals());
    EXPECT_FALSE(ParseChangeSet(boost::json::parse(R"({"Settings":{"delete":[{"key":{"SettingID":2}}]}})"))
                     .GivesOriginals());
    const auto e = ErrorOf([&] {
        Plan(service, R"({"Settings":{"update":[{"key":{"SettingID":1},"was":{"Vlue":1},"set":{"Value":"x"}}]}})");
    });
    ASSERT_TRUE(e);
    EXPECT_THAT(e->what(), ::testing::HasSubstr("Settings.update[0].was: Settings has no column \"Vlue\""));
}

TEST(PlanChanges, UsageRowsAreReadPerLicence) {
    FakeService service;
    const ChangePlan plan = Plan(service, (R"({"LicenseStat": {
        "update": [{"key": {"LicenseGUID": ")" + kGuidA + R"(", "StatID": 2}, "set": {"LaunchCount": 21}}],
        "delete": [{"key": {"LicenseGUID": ")" + kGuidB + R"(", "StatID": 3}}],
        "insert": [{"LicenseGUID": ")" + kGuidA + R"(", "LaunchCount": 0}]}})").c_str());
    // Licence A is named by both the update and the insert but is read once.
    EXPECT_EQ(service.Reads, (std::vector<std::string>{"GetLicenseStats(" + kGuidA + ")", "GetLicenseStats(" + kGuidB + ")"}));
    const FireDAC::TFDDelta& stats = DeltaOf(plan, "LicenseStat");
    ASSERT_EQ(stats.Changes.size(), 3u);
    EXPECT_TRUE(FireDAC::SameValue(stats.Changes[0].Original[0], I(3)));
    EXPECT_TRUE(FireDAC::SameValue(stats.Changes[1].Original[2], I(20)));

    // With no key to name a licence, the table is still read once under kNoLicence. That read
    // returns no rows but gives the columns the insert is checked against.
    FakeService insertsOnly;
    Plan(insertsOnly, R"({"LicenseStat": {"insert": [{"LaunchCount": 0}]}})");
    EXPECT_EQ(insertsOnly.Reads, std::vector<std::string>{std::string("GetLicenseStats(") + kNoLicence + ")"});
}

struct RefusedPlanCase {
    const char* Name;
    std::string Json;
    const char* Message;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const RefusedPlanCase& c, std::ostream* os) { *os << c.Name; }

class RefusedPlanTest : public ::testing::TestWithParam<RefusedPlanCase> {};

// Covers refusals that need current rows or their columns. Each case gets a fresh fake, and the
// error must be a usage error like those for the written form.
TEST_P(RefusedPlanTest, IsRefusedBeforeAnythingIsSent) {
    FakeService service;
    const auto e = ErrorOf([&] { Plan(service, GetParam().Json.c_str()); });
    ASSERT_TRUE(e) << "accepted";
    EXPECT_EQ(e->Code(), ExitCode::Usage);
    EXPECT_THAT(e->what(), ::testing::HasSubstr(GetParam().Message));
}

// In RowChangedTwice both keys pick row 1, one by SettingID and one by Name. The update is blamed
// although it is written first, because deletes are planned before it. In KeyOfWrongType the
// number 1 is compared as text with the names, and none equals it.
INSTANTIATE_TEST_SUITE_P(
    Plans, RefusedPlanTest,
    ::testing::Values(
        RefusedPlanCase{"KeyMatchesNoRow", R"({"Settings":{"delete":[{"key":{"SettingID":9}}]}})",
                        "Settings.delete[0]: no current row of Settings has the key {\"SettingID\":9}"},
        RefusedPlanCase{"KeyOfWrongType", R"({"Settings":{"delete":[{"key":{"Name":1}}]}})", "no current row"},
        RefusedPlanCase{"KeyMatchesTwoRows", R"({"Settings":{"update":[{"key":{"Value":"dark"},"set":{"Value":"x"}}]}})",
                        "matches 2 rows"},
        RefusedPlanCase{"RowChangedTwice",
                        R"({"Settings":{"update":[{"key":{"SettingID":1},"set":{"Value":"x"}}],
                                        "delete":[{"key":{"Name":"TrialDays"}}]}})",
                        "Settings.update[0]: the row with the key {\"SettingID\":1} is changed twice"},
        RefusedPlanCase{"UnknownKeyColumn", R"({"Settings":{"delete":[{"key":{"Nmae":"x"}}]}})",
                        "Settings.delete[0].key: Settings has no column \"Nmae\" (its columns: SettingID, Name, Value)"},
        RefusedPlanCase{"UnknownSetColumn", R"({"Settings":{"update":[{"key":{"SettingID":1},"set":{"Vaule":1}}]}})",
                        "Settings.update[0].set: Settings has no column \"Vaule\""},
        RefusedPlanCase{"UnknownInsertColumn", R"({"Products":{"insert":[{"Prize":1}]}})",
                        "Products.insert[0]: Product has no column \"Prize\""},
        RefusedPlanCase{"StatKeyWithoutLicence", R"({"LicenseStat":{"delete":[{"key":{"StatID":1}}]}})",
                        "the key must give LicenseGUID"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Affinity, FollowsTheDeclaredType) {
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(T("12"), "INTEGER"), I(12)));
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(T("1.5"), "NUMERIC"), TFDValue(1.5)));
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(T("2.0"), "NUMERIC"), I(2)));
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(I(3), "DOUBLE"), TFDValue(3.0)));
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(I(7), "VARCHAR(10)"), T("7")));
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(T("12"), ""), T("12")));
    EXPECT_TRUE(FireDAC::SameValue(WithAffinity(T("12abc"), "INTEGER"), T("12abc")));
    // The comparison itself converts nothing between text and numbers: 2 equals 2.0, but not the
    // text "2". A key given as text therefore matches a number only after WithAffinity has been
    // applied.
    EXPECT_TRUE(SameAsSqlite(I(2), TFDValue(2.0)));
    EXPECT_FALSE(SameAsSqlite(I(2), T("2")));
    EXPECT_FALSE(SameAsSqlite(I(2), TFDValue(2.5)));
}

} // namespace
} // namespace Quarnctl
