#pragma once
// Backup and restore of the resource manager's catalogue (<db>/tlx-rm.db, below TLX_ROOT).

#include <ostream>
#include <string>

// Copies the live catalogue to a_file with SQLite's online backup: one read transaction, so the
// copy holds every change committed before it began and none half, while tlx-rm goes on writing.
// The copy is written beside a_file, checked (integrity_check "ok"), synced and renamed into
// place; an existing a_file is refused. The exit status (admin_exit.h).
int admin_Backup(const std::string& a_file, std::ostream& a_out);
// Puts the backup a_file in place of the catalogue: refused while a process has the catalogue
// open (tlx-rm runs) or when the backup fails integrity_check; the catalogue is checked after.
int admin_Restore(const std::string& a_file, std::ostream& a_out);
