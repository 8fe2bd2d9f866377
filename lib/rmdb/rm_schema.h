// Schema of the catalogue: created on first open, upgraded step by step after that.
#pragma once

#include <string>

class rm_SqlDB;

constexpr int rm_SCHEMA_VERSION = 13;

// Brings the database to rm_SCHEMA_VERSION; refuses a file written by a newer version.
void rm_SchemaUpgrade(rm_SqlDB& a_db);
// The version stored in the file (0 for an empty file).
int rm_SchemaVersion(rm_SqlDB& a_db);
// The query that computes the figures kept in pool_figures for the pool whose key is the SQL
// expression a_pool, from the media and volume rows: data size, data available, end of data,
// system size, system available, good, unusable, unreliable and uninitialised media.
std::string rm_PoolFiguresScan(const std::string& a_pool);
