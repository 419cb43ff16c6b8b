#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace tovrin::app::testing {

struct ZipItem {
  QString name;  // as stored, "/" at the end for a folder
  QByteArray bytes;
  unsigned mode = 0100644;  // unix mode stored in the entry; 0120777 makes a link entry
  bool operator==(const ZipItem&) const = default;
};

/// Writes a zip with exactly these entries, in order.
bool writeZip(const QString& path, const std::vector<ZipItem>& items);
/// Zips an install tree (files at their paths relative to `root`, execute bits kept).
bool zipTree(const QString& root, const QString& path);
/// Lays the items out as files under `root` (for install trees made by hand).
void writeTree(const QString& root, const std::vector<ZipItem>& items);
/// Every file under `root` with its bytes, sorted by path; ".update" left out.
std::vector<ZipItem> readTree(const QString& root);

}  // namespace tovrin::app::testing
