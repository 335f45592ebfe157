// The shared vocabulary against the service itself: the server class registers exactly its
// operations with their parameters, quarnctl's catalogue sends what they take, and the
// change-set names are the ones the service applies, in its order and on the same tables.
#include <gtest/gtest.h>

#include "Catalogue.h"
#include "ServerMethodsUnit1.h"

namespace {

using namespace Datasnap;
using Quarnctl::DataSetInfo;
using Quarnctl::kDataSets;
using Quarnctl::kDeltaCount;

TEST(CatalogueTest, TheServerClassRegistersExactlyTheSharedOperations) {
    const TPersistentClass cls = ServerMethodsUnit1::TServerMethods1Class();
    ASSERT_EQ(cls->Name, ManagerProtocol::kServerClass);
    ASSERT_EQ(cls->Methods.size(), ManagerProtocol::kOperations.size());
    for (const TDSOperationShape* operation : ManagerProtocol::kOperations) {
        SCOPED_TRACE(std::string(operation->Name));
        const TDSMethod* method = cls->FindMethod(operation->Name);
        ASSERT_NE(method, nullptr);
        ASSERT_EQ(method->Parameters.size(), operation->Parameters.size());
        for (std::size_t i = 0; i < method->Parameters.size(); ++i) {
            EXPECT_EQ(method->Parameters[i].Name, operation->Parameters[i].Name);
            EXPECT_EQ(method->Parameters[i].Type, operation->Parameters[i].Type);
            EXPECT_EQ(method->Parameters[i].Direction, operation->Parameters[i].Direction);
        }
    }
    // What quarnctl sends: one argument per licence read, a change set as the one argument.
    for (const DataSetInfo& ds : kDataSets) {
        const TDSMethod* method = cls->FindMethod(ds.Operation);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(method->Parameters.size(), ds.ByLicence ? 2u : 1u) << ds.Operation;
        EXPECT_EQ(method->Parameters.back().Type, TDSParamType::DataSets) << ds.Operation;
    }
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
