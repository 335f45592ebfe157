// quarnctl's catalogue of data sets against the service itself: the operations it calls are
// the ones the server class registers, with the parameters it sends, and its change-set names
// are the ones the service applies, in the service's order and on the same tables.
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "ServerMethodsUnit1.h"

namespace {

using namespace Datasnap;
using Quarnctl::DataSetInfo;
using Quarnctl::kDataSets;
using Quarnctl::kDeltaCount;

TEST(CatalogueTest, EveryOperationIsRegisteredWithTheParametersQuarnctlSends) {
    const TPersistentClass cls = ServerMethodsUnit1::TServerMethods1Class();
    ASSERT_EQ(cls->Name, Quarnctl::kServerClass);
    for (const DataSetInfo& ds : kDataSets) {
        SCOPED_TRACE(std::string(ds.Operation));
        const TDSMethod* method = cls->FindMethod(ds.Operation);
        ASSERT_NE(method, nullptr);
        ASSERT_EQ(method->Parameters.size(), ds.ByLicence ? 2u : 1u);
        if (ds.ByLicence) {
            EXPECT_EQ(method->Parameters.front().Type, TDSParamType::String);
            EXPECT_EQ(method->Parameters.front().Direction, TDSParamDirection::In);
        }
        EXPECT_EQ(method->Parameters.back().Type, TDSParamType::DataSets);
        EXPECT_EQ(method->Parameters.back().Direction, TDSParamDirection::ReturnValue);
    }
    const TDSMethod* apply = cls->FindMethod(Quarnctl::kApplyOperation);
    ASSERT_NE(apply, nullptr);
    ASSERT_EQ(apply->Parameters.size(), 1u);
    EXPECT_EQ(apply->Parameters[0].Type, TDSParamType::Deltas);
    EXPECT_EQ(apply->Parameters[0].Direction, TDSParamDirection::In);
}

TEST(CatalogueTest, ChangeSetNamesAreTheServiceApplyOrderOnTheSameTables) {
    ASSERT_EQ(kDeltaCount, ServerMethodsUnit1::kApplyOrder.size());
    ServerMethodsUnit1::TServerMethods1 module; // components only: nothing connects
    for (std::size_t i = 0; i < kDeltaCount; ++i) {
        const ServerMethodsUnit1::TApplyStep& step = ServerMethodsUnit1::kApplyOrder[i];
        EXPECT_EQ(kDataSets[i].DeltaName, step.DeltaName);
        EXPECT_EQ((module.*step.Query).SQL.rfind("SELECT * FROM " + std::string(kDataSets[i].Table), 0), 0u)
            << (module.*step.Query).SQL;
    }
    for (std::size_t i = kDeltaCount; i < kDataSets.size(); ++i) EXPECT_EQ(kDataSets[i].DeltaName, "");
}

} // namespace
