// The document writer gives exactly the bytes of the library's compact dump, for every kind of
// value and for the texts where the two write escapes in different ways (control characters,
// quotes, multi-byte and broken UTF-8).

#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace mervantole;

namespace {

std::string written(const Json& value)
{
    std::string out;
    appendJson(out, value);
    return out;
}

std::string dumped(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

TEST(JsonDocumentWriter, SameBytesAsTheCompactDump)
{
    std::string controls;
    for (char c = 1; c < 0x20; ++c)
        controls += c;
    const std::string texts[] = {
        "",
        "plain",
        controls + "\x7f",
        "quote \" backslash \\ slash /",
        "déjà € 𝄞",                   // two, three and four bytes
        std::string("nul\0inside", 10),
        "\xC3",                       // cut short
        "\xC0\xAF",                   // overlong
        "\xED\xA0\x80",               // a surrogate
        "\xF4\x90\x80\x80",           // past U+10FFFF
        "ok \xFF then \xE2\x82",      // broken in the middle and at the end
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(written(Json(text)), dumped(Json(text))) << text;
        Json object = Json::object();
        object[text] = text;
        EXPECT_EQ(written(object), dumped(object)) << text;
    }

    const Json values[] = {
        Json(),
        Json(true),
        Json(false),
        Json(0),
        Json(-42),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(0.0),
        Json(-0.0),
        Json(12.0),
        Json(0.1),
        Json(1e21),
        Json(-3.25e-7),
        Json(std::nan("")),
        Json(std::numeric_limits<double>::infinity()),
        Json::object(),
        Json::array(),
        Json::parse(R"({"z":1,"a":[{},[],[[null]],{"k":"v","n":-1.5}],"m":{"x":true}})"),
    };
    for (const Json& value : values)
        EXPECT_EQ(written(value), dumped(value)) << dumped(value);
}
