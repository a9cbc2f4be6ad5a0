#pragma once

#include "core/json_util.h"

#include <string>
#include <vector>

namespace mervantole {

// Builds one document from a SAX parser's events exactly as the parser's own document builder
// does, so that a later duplicate key replaces the earlier value in place.
class JsonGatherer {
public:
    // The value that follows goes into *target.
    void begin(Json* target);
    bool active() const { return m_target != nullptr; }

    void scalar(Json value);
    void open(bool object);
    void key(std::string& name) { m_key.swap(name); }
    void close();
    // True once, after the value is whole.
    bool takeFinished();

private:
    Json* place();
    void finishIfWhole();

    Json* m_target = nullptr;
    std::vector<Json*> m_open;
    std::string m_key;
    bool m_finished = false;
};

} // namespace mervantole
