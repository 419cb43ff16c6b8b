/*
 * Turns a QVariant into a JSON object with one key that names its type, and back again. Lists and
 * maps recurse through the same pair of functions, so nested values keep their types too. Both
 * directions must agree on the key names.
 */
#pragma once

// Channel values as JSON with their type kept ({"int": 5} vs {"long": "5"}), so that a test can
// write a call and read an answer without losing 32-bit vs 64-bit integers and doubles.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

namespace tovrin::host::testing {

inline QJsonValue EncodeValue(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return QJsonObject{{"bool", value.toBool()}};
    case QMetaType::Int:
      return QJsonObject{{"int", value.toInt()}};
    case QMetaType::LongLong:
      // Sent as text, because a JSON number read as a double is exact only up to 2^53:
      // 9007199254740993 would come back as 9007199254740992.
      return QJsonObject{{"long", QString::number(value.toLongLong())}};
    case QMetaType::Double:
      return QJsonObject{{"double", value.toDouble()}};
    case QMetaType::QString:
      return QJsonObject{{"string", value.toString()}};
    case QMetaType::QByteArray:
      // JSON strings hold text, so raw bytes travel as base64.
      return QJsonObject{{"bytes", QString::fromLatin1(value.toByteArray().toBase64())}};
    case QMetaType::QVariantList: {
      QJsonArray list;
      for (const QVariant& item : value.toList()) {
        list.append(EncodeValue(item));
      }
      return QJsonObject{{"list", list}};
    }
    case QMetaType::QVariantMap: {
      QJsonObject map;
      const QVariantMap m = value.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) {
        map.insert(it.key(), EncodeValue(it.value()));
      }
      return QJsonObject{{"map", map}};
    }
    default:
      // An invalid variant becomes JSON null. The plain string for an unlisted type is no object
      // either, so both decode to an invalid variant.
      return value.isValid() ? QJsonValue(QStringLiteral("unsupported")) : QJsonValue();
  }
}

inline QVariant DecodeValue(const QJsonValue& json) {
  if (!json.isObject()) {
    return {};
  }
  const QJsonObject o = json.toObject();
  // The first key found wins, in this fixed order: {"int": 5, "long": "7"} decodes to the int 5.
  if (o.contains("bool"))
    return o.value("bool").toBool();
  if (o.contains("int"))
    return o.value("int").toInt();
  if (o.contains("long"))
    return o.value("long").toString().toLongLong();
  if (o.contains("double"))
    return o.value("double").toDouble();
  if (o.contains("string"))
    return o.value("string").toString();
  if (o.contains("bytes"))
    return QByteArray::fromBase64(o.value("bytes").toString().toLatin1());
  if (o.contains("list")) {
    QVariantList list;
    for (const QJsonValue& item : o.value("list").toArray()) {
      list.append(DecodeValue(item));
    }
    return list;
  }
  if (o.contains("map")) {
    QVariantMap map;
    const QJsonObject m = o.value("map").toObject();
    for (auto it = m.begin(); it != m.end(); ++it) {
      map.insert(it.key(), DecodeValue(it.value()));
    }
    return map;
  }
  return {};
}

}  // namespace tovrin::host::testing
