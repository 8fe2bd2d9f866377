// The catalogue the database benchmarks measure, filled in one transaction: one library "L1" with
// 8 drives, media "M0".."M<n-1>" in storage slots with one volume each.
#pragma once

#include <string>

#include "rm_schema.h"
#include "rm_sqlite.h"

// Creates the file a_file with a_media media; returns the library's key.
inline int32_t rmdb_SeedCatalogue(const std::string& a_file, int a_media)
{
    rm_SqlDB db(a_file);
    rm_SchemaUpgrade(db);
    rm_Transaction tx(db);
    rm_Stmt(db, "INSERT INTO library(name) VALUES ('L1')").Run();
    int32_t libKey = static_cast<int32_t>(db.LastInsertId());
    for (int d = 1; d <= 8; ++d)
    {
        rm_Stmt(db, "INSERT INTO drive(library_key, name, drive_index, media_family) VALUES (:l, "
                    ":n, :i, 3)")
            .Bind(":l", libKey)
            .Bind(":n", "D" + std::to_string(d))
            .Bind(":i", std::to_string(d))
            .Run();
    }
    for (int i = 0; i < a_media; ++i)
    {
        rm_Stmt(db, "INSERT INTO slot(library_key, slot_addr, slot_type) VALUES (:l, :a, 2)")
            .Bind(":l", libKey)
            .Bind(":a", std::to_string(i))
            .Run();
        int64_t slot = db.LastInsertId();
        rm_Stmt(db, "INSERT INTO medium(library_key, slot_key, barcode, medium_type) VALUES (:l, "
                    ":s, :b, 31)")
            .Bind(":l", libKey)
            .Bind(":s", slot)
            .Bind(":b", "M" + std::to_string(i))
            .Run();
        rm_Stmt(db, "INSERT INTO medium_vol(medium_key, vol_nr, vol_id) VALUES (:k, 1, :v)")
            .Bind(":k", db.LastInsertId())
            .Bind(":v", "V" + std::to_string(i))
            .Run();
    }
    tx.Commit();
    return libKey;
}
