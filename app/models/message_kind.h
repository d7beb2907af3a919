#pragma once
// What a message the app shows says; the look turns it into a colour (app/components/theme.h), so
// the code that raises a message names its kind and never a colour.

#include <QMetaType>

namespace zelk::app {

// The message bar's kinds: plain takes the bar's own look.
enum class MessageKind { plain, primary, success, warning, neutral, failure };

// How important a notification of the maker's web API is, from its "importance".
enum class NoticeImportance { info, warning, critical };

}  // namespace zelk::app

Q_DECLARE_METATYPE(zelk::app::MessageKind)
