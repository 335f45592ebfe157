#include "ServerMethodsUnit1.h"

#include <stdexcept>

#include "LoggerProConfig.h"
#include "Utils.LicManSettings.h"
#include "FireDAC.JSON.h"

namespace ServerMethodsUnit1 {

namespace {

constexpr const char* Tag = "TServerMethods1";

// Writes one log line. A failing log writer (its queue stayed full) must not change what the
// caller receives: the failure is dropped here, so a database error still reaches the caller
// as itself and a change application still ends as it would have.
void WriteLog(LoggerPro::TLogType level, const std::string& message) noexcept {
    try {
        LoggerProConfig::Log()->Log(level, message, Tag);
    } catch (...) {
    }
}

void Init(FireDAC::TFDQuery& query, FireDAC::TFDConnection& connection, const char* sql) {
    query.Connection = &connection;
    query.SQL = sql;
}

} // namespace

TServerMethods1::TServerMethods1()
    : Connection("Connection"), FDQueryLicenses("FDQueryLicenses"), FDQueryLicenseStat("FDQueryLicenseStat"),
      FDQuerySettings("FDQuerySettings"), FDQueryProducts("FDQueryProducts"), FDQueryView("FDQueryView"),
      FDQueryCompany("FDQueryCompany") {
    Connection.Params.SetValue("DriverID", "SQLite");
    Connection.Params.SetValue("Database", ""); // set before every connect
    Connection.BeforeConnect = [this](FireDAC::TFDConnection& sender) { ConnectionBeforeConnect(sender); };
    Connection.OnError = [this](FireDAC::TFDConnection& sender, FireDAC::TFDComponent* initiator,
                                const FireDAC::EFDException* exception) {
        ConnectionError(sender, initiator, exception);
    };

    Init(FDQueryLicenses, Connection, "SELECT * FROM License");
    Init(FDQueryLicenseStat, Connection, "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)");
    FDQueryLicenseStat.Params.Add("LICENSEGUID", FireDAC::TFieldType::ftString, 38).SetAsString("");
    Init(FDQuerySettings, Connection, "SELECT * FROM Settings");
    Init(FDQueryProducts, Connection, "SELECT * FROM Product");
    Init(FDQueryView, Connection, "SELECT * FROM LicenseView");
    Init(FDQueryCompany, Connection, "SELECT * FROM Company");

    DataModuleCreate(*this);
}

void TServerMethods1::DataModuleCreate(TServerMethods1& Sender) {
    if (Connection.Connected())
        throw FireDAC::EAssertionFailed("Server CONNECTED! (ServerMethodsUnit1.cpp, DataModuleCreate)");
}

void TServerMethods1::ConnectionBeforeConnect(FireDAC::TFDConnection& Sender) {
    Sender.Params.SetValue("Database", Utils::LicManSettings::DataBaseName);
    WriteLog(LoggerPro::TLogType::Info, "ConnectionBeforeConnect: DataBase: " + Utils::LicManSettings::DataBaseName);
}

void TServerMethods1::ConnectionError(FireDAC::TFDConnection& ASender, FireDAC::TFDComponent* AInitiator,
                                      const FireDAC::EFDException* AException) {
    if (AException) WriteLog(LoggerPro::TLogType::Error, std::string("ConnectionError: ") + AException->what());
}

namespace {

FireDAC::TFDJSONDataSets ListOf(FireDAC::TFDQuery& query, const char* name) {
    query.Close();
    FireDAC::TFDJSONDataSets list;
    if (name)
        FireDAC::TFDJSONDataSetsWriter::ListAdd(list, name, query);
    else
        FireDAC::TFDJSONDataSetsWriter::ListAdd(list, query);
    return list;
}

} // namespace

FireDAC::TFDJSONDataSets TServerMethods1::GetLicenses() {
    return ListOf(FDQueryLicenses, nullptr); // listed under its component name
}

FireDAC::TFDJSONDataSets TServerMethods1::GetLicenseStats(const std::string& AID) {
    FDQueryLicenseStat.Close();
    FDQueryLicenseStat.Params.ParamByName("LicenseGUID").SetAsString(AID);
    return ListOf(FDQueryLicenseStat, "LicenseStat");
}

FireDAC::TFDJSONDataSets TServerMethods1::GetSettings() { return ListOf(FDQuerySettings, "Settings"); }

FireDAC::TFDJSONDataSets TServerMethods1::GetProducts() { return ListOf(FDQueryProducts, "Products"); }

FireDAC::TFDJSONDataSets TServerMethods1::GetCompanies() { return ListOf(FDQueryCompany, "Company"); }

FireDAC::TFDJSONDataSets TServerMethods1::GetLicenseView() { return ListOf(FDQueryView, "LicenseView"); }

void TServerMethods1::ApplyChangesLicenseStats(const FireDAC::TFDJSONDeltas& ADeltaList) {
    WriteLog(LoggerPro::TLogType::Debug, "ApplyChangesLicenseStats Start");
    // One transaction for the whole change set: rolled back when an exception leaves this
    // function, committed once the deltas have been applied (also when rows failed).
    FireDAC::TFDTransaction transaction = Connection.StartTransaction();
    FireDAC::TFDJSONDeltasApplyUpdates apply(ADeltaList);
    for (const TApplyStep& step : kApplyOrder)
        if (apply.Errors().Count() == 0) apply.ApplyUpdates(step.DeltaName, this->*step.Query);
    transaction.Commit();

    if (apply.Errors().Count() > 0) {
        const std::string text = apply.Errors().Text();
        WriteLog(LoggerPro::TLogType::Error, "ApplyChangesLicenseStats Exception: " + text);
        throw std::runtime_error(text);
    }
    WriteLog(LoggerPro::TLogType::Debug, "ApplyChangesLicenseStats End");
}

// ---- class description for the application server ----------------------------------------

Datasnap::TPersistentClass TServerMethods1Class() {
    using namespace Datasnap;
    static const TPersistentClass description = [] {
        auto cls = std::make_shared<TDSClass>();
        cls->Name = "TServerMethods1";
        cls->Create = FactoryOf<TServerMethods1>();
        const TDSParameter result{"ReturnParameter", TDSParamType::DataSets, TDSParamDirection::ReturnValue};
        auto read = [&result](std::string name, FireDAC::TFDJSONDataSets (TServerMethods1::*operation)()) {
            return MethodOf<TServerMethods1>(std::move(name), {result}, [operation](TServerMethods1& self, TDSValues& v) {
                FireDAC::TFDJSONDataSets list = (self.*operation)();
                v[0] = FireDAC::DataSetsToJSON(list);
            });
        };
        cls->Methods = {
            read("GetLicenses", &TServerMethods1::GetLicenses),
            MethodOf<TServerMethods1>("GetLicenseStats",
                                      {{"AID", TDSParamType::String, TDSParamDirection::In}, result},
                                      [](TServerMethods1& self, TDSValues& v) {
                                          FireDAC::TFDJSONDataSets list = self.GetLicenseStats(ArgString(v[0]));
                                          v[1] = FireDAC::DataSetsToJSON(list);
                                      }),
            read("GetSettings", &TServerMethods1::GetSettings),
            read("GetProducts", &TServerMethods1::GetProducts),
            read("GetCompanies", &TServerMethods1::GetCompanies),
            read("GetLicenseView", &TServerMethods1::GetLicenseView),
            MethodOf<TServerMethods1>("ApplyChangesLicenseStats",
                                      {{"ADeltaList", TDSParamType::Deltas, TDSParamDirection::In}},
                                      [](TServerMethods1& self, TDSValues& v) {
                                          const FireDAC::TFDJSONDeltas deltas = FireDAC::DeltasFromJSON(v[0]);
                                          self.ApplyChangesLicenseStats(deltas);
                                      }),
        };
        return cls;
    }();
    return description;
}

} // namespace ServerMethodsUnit1
