/*
 * Builds the frames, messages and id lists that the World tests work on; msgNewText makes wire
 * text, which frame then parses.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/proto/server_msg.h"
#include "app/state/world.h"

namespace tovrin::app::test {

// A server frame from its wire text; the tests read frames the way the link does.
inline ServerMsg frame(const std::string& text) {
  auto parsed = ServerMsg::fromText(text);
  if (!parsed) {
    // ADD_FAILURE is used because gtest's ASSERT macros cannot return a value. The test is marked
    // failed and goes on with a ServerUnknown.
    ADD_FAILURE() << "bad test frame: " << text;
    return ServerUnknown{};
  }
  return parsed.value();
}

inline Message msg(qint64 id, qint64 channel = 10, qint64 author = 2, QString content = QStringLiteral("hi")) {
  Message m;
  m.id = id;
  m.channelId = channel;
  m.authorId = author;
  // Gives "u2" for author 2, whereas msgNewText writes plain "u".
  m.author = QStringLiteral("u%1").arg(author);
  m.content = std::move(content);
  return m;
}

inline QList<qint64> idsOf(const MessageList& list) {
  QList<qint64> ids;
  for (const Message& m : list) {
    ids.append(m.id);
  }
  return ids;
}

inline std::string msgNewText(qint64 id, qint64 channel = 10, qint64 author = 2) {
  return R"({"t":"msg_new","d":{"id":)" + std::to_string(id) + R"(,"channel_id":)" + std::to_string(channel) +
         R"(,"author_id":)" + std::to_string(author) + R"(,"author":"u","content":"hi","created_at":1}})";
}

}  // namespace tovrin::app::test
