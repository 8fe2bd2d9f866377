// Schema of the catalogue: created on first open, upgraded step by step after that.
#pragma once

class rm_SqlDB;

constexpr int rm_SCHEMA_VERSION = 5;

// Brings the database to rm_SCHEMA_VERSION; refuses a file written by a newer version.
void rm_SchemaUpgrade(rm_SqlDB& a_db);
// The version stored in the file (0 for an empty file).
int rm_SchemaVersion(rm_SqlDB& a_db);
