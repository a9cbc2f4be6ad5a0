/*
 * Keeps a stack of pointers to the containers still open, so each event lands in the innermost
 * one, or in the target when the stack is empty.
 */
#include "core/json_gatherer.h"

#include <utility>

namespace mervantole {

void JsonGatherer::begin(Json* target)
{
    m_target = target;
    m_open.clear();
}

void JsonGatherer::scalar(Json value)
{
    *place() = std::move(value);
    finishIfWhole();
}

void JsonGatherer::open(bool object)
{
    Json* slot = place();
    *slot = object ? Json::object() : Json::array();
    // The pointer stays valid: the parent gets no new element until this child is closed.
    m_open.push_back(slot);
}

void JsonGatherer::close()
{
    m_open.pop_back();
    finishIfWhole();
}

bool JsonGatherer::takeFinished()
{
    const bool finished = m_finished;
    m_finished = false;
    return finished;
}

Json* JsonGatherer::place()
{
    if (m_open.empty())
        return m_target;
    Json* parent = m_open.back();
    if (parent->is_array()) {
        parent->push_back(Json());
        return &parent->back();
    }
    return &(*parent)[m_key];
}

void JsonGatherer::finishIfWhole()
{
    if (m_open.empty()) {
        // active() turns false here, before takeFinished() is called.
        m_target = nullptr;
        m_finished = true;
    }
}

} // namespace mervantole
