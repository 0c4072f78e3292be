// The "mongo" connector: a MongoDB server through libmongoc. It lists
// databases and collections itself and scans whole documents (a document
// store: ScanNoSQLTable instead of queries). Only reads are made.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "sqlscan/connectorregistry.h"

namespace tvx {
class TextScanner;
}

namespace tvx::sqlscan {

/// The text of a document's "_id": an object id as its 24 hexadecimal digits,
/// other values in the text form of FlattenDocument.
std::string MongoIdText(const bson_iter_t& id);

/// One text of the whole document, "_id" left out: every field as a line
/// "path: value" in document order, nested documents and arrays flattened
/// with dotted paths (array items by index); strings as their characters,
/// numbers in decimal digits.
std::string FlattenDocument(const bson_t* doc);

/// Scans one document: the flattened text goes to the text scanner with ctx,
/// job, f0n "_id" and f0v = the id text. Throws when the document has no "_id",
/// and "string or blob too big" when its encoding or its text is longer than
/// `maxValueBytes` (nothing of it is scanned). Returns the hits found.
int ScanMongoDocument(TextScanner& ts, const bson_t* doc, const std::string& ctx,
                      const std::string& job, int64_t maxValueBytes);

ConnectorFactory LoadMongoConnector();

}  // namespace tvx::sqlscan
