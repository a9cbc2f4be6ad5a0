#include "core/json_util.h"

namespace mervantole {

QString textOf(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return QString();
    case Json::value_t::string:
        return toQt(value.get_ref<const std::string&>());
    default:
        return toQt(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

const Json* member(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace mervantole
