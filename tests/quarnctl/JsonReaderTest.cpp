// Reading change sets: numbers with a fraction or an exponent come out exactly as written
// (correctly rounded), whatever the JSON library alone would make of them.
#include <charconv>
#include <cstring>
#include <random>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "JsonReader.h"

namespace Quarnctl {
namespace {

double Exact(const std::string& text) {
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

boost::json::value Read(std::string_view text) {
    boost::system::error_code ec;
    std::size_t offset = 0;
    boost::json::value v = ReadJson(text, ec, offset);
    EXPECT_FALSE(ec) << text << ": " << ec.message();
    return v;
}

TEST(ReadJson, RealsAreExact) {
    // Each of these was read one unit in the last place off by the library's own conversion.
    for (const std::string text : {"1.7161392603081718e+277", "1.8330823803049299e+183", "2.1829489720880483e+41",
                                   "-2.0516627292152302e-283", "0.1", "4113.1", "-0.0", "5e-324"}) {
        const double read = Read("[" + text + "]").as_array().at(0).as_double();
        const double exact = Exact(text);
        EXPECT_EQ(std::memcmp(&read, &exact, sizeof read), 0) << text;
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        char buffer[64];
        const std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
        ASSERT_EQ(Read(text).to_number<double>(), d) << text;
    }
}

TEST(ReadJson, KeepsEverythingElse) {
    const boost::json::value v =
        Read(R"( {"a":[1,-9223372036854775808,18446744073709551615,true,null,"Zürich \u00e9"],"b":{}} )");
    EXPECT_EQ(boost::json::serialize(v),
              R"({"a":[1,-9223372036854775808,18446744073709551615,true,null,"Zürich é"],"b":{}})");
}

TEST(ReadJson, ReportsWhereReadingStopped) {
    struct Case {
        std::string_view Text;
        std::size_t Offset;
    };
    for (const Case c : {Case{"{\"a\":1,}", 7}, Case{"[1] x", 4}, Case{"[1", 2}, Case{"", 0}}) {
        boost::system::error_code ec;
        std::size_t offset = 99;
        ReadJson(c.Text, ec, offset);
        EXPECT_TRUE(ec) << c.Text;
        EXPECT_EQ(offset, c.Offset) << c.Text;
    }
}

} // namespace
} // namespace Quarnctl
