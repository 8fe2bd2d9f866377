// Media, medium volumes and media sets.
#include <ctime>

#include "rm_maps.h"
#include "rmdb.h"

using namespace rm_map;

namespace
{

// Shared by MediumKey and dbo_UpdateMediumVol, so both find a medium by the same rule.
constexpr RefLookup s_mediumByBarcode{"SELECT medium_key FROM medium WHERE barcode = :v", "Medium"};

// The stored medium of a record: by key when given, else by barcode.
int64_t MediumKey(rm_SqlDB& a_db, const tlx::i_Medium_t& a_m)
{
    // A key in the record is taken as it stands, without a look at the table. This lets
    // dbo_UpdateMedium store a changed barcode: with a key the row is found regardless of the
    // barcode, while without one the record's barcode must be the stored one.
    if (a_m.mediumKey != 0)
    {
        return a_m.mediumKey;
    }
    return Resolve(a_db, s_mediumByBarcode, Str(a_m.barcode));
}

} // namespace

// Media.

void dbo_AddMedium::Run(rm_SqlDB& a_db)
{
    tlx::i_Medium_t& m = Arg<0>();
    // Arg<0> is bound by reference, so the key assigned on insert goes back to the caller in its
    // own record.
    m.mediumKey = static_cast<CORBA::ULong>(Insert(a_db, m));
}

void dbo_RemoveMedium::Run(rm_SqlDB& a_db)
{
    // The volumes go with the medium (ON DELETE CASCADE).
    ChangeOrFail(a_db, "DELETE FROM medium WHERE barcode = :b", ByText(":b", Arg<0>()),
                 "Medium " + Quoted(Arg<0>()));
}

void dbo_UpdateMedium::Run(rm_SqlDB& a_db)
{
    Update(a_db, Arg<0>(), MediumKey(a_db, Arg<0>()), "Medium");
}

void dbo_InventoryUpdateMedium::Run(rm_SqlDB& a_db)
{
    // What an inventory sees: where the medium is, its second barcode and serial number.
    // A medium not yet known is stored whole.
    const tlx::i_Medium_t& m = Arg<0>();
    // Uses Scalar and not MediumKey because a missing medium is an ordinary case here: 0 leads to
    // the insert. A key in the record is not used either; the barcode alone decides.
    int64_t key = Scalar(a_db, "SELECT medium_key FROM medium WHERE barcode = :b",
                         ByText(":b", Str(m.barcode)));
    if (key == 0)
    {
        Insert(a_db, m);
        return;
    }
    // Pool, media set and status are left out on purpose of this list, so an inventory run doesn't
    // disturb what other operations have recorded about the medium.
    rm_Stmt st(a_db, "UPDATE medium SET library_key = :library_key, slot_key = :slot_key, "
                     "drive_key = :drive_key, "
                     "barcode2 = :barcode2, serial_no = :serial_no, last_ent_ejc_time = :t WHERE "
                     "medium_key = :k");
    int64_t lib = Resolve(a_db, s_libByName, Str(m.libraryName));
    int64_t slot = SlotKeyOf(a_db, Str(m.libraryName), Str(m.slotAddr), m.slotType);
    int64_t drive = Resolve(a_db, s_driveByName, Str(m.driveName));
    // A key of 0 means the record names no such place, and it is stored as NULL so that the row
    // doesn't point at a key 0. A medium lying in a slot with no drive thus gets its slot key and
    // a NULL drive_key, which also clears a drive recorded earlier.
    lib ? st.Bind(":library_key", lib) : st.BindNull(":library_key");
    slot ? st.Bind(":slot_key", slot) : st.BindNull(":slot_key");
    drive ? st.Bind(":drive_key", drive) : st.BindNull(":drive_key");
    st.Bind(":barcode2", Str(m.barcode2)).Bind(":serial_no", Str(m.mediumSerialNo));
    // The time comes from the record and not from the clock, unlike in dbo_MediumEntered, so the
    // caller decides what entry time is kept.
    st.Bind(":t", m.lastEntEjcTime).Bind(":k", key).Run();
}

void dbo_ChangeMediumBarcodes::Run(rm_SqlDB& a_db)
{
    // The key is settled before the barcodes change. A record without a key must therefore carry
    // the old barcode; the new pair comes in the other two arguments.
    int64_t key = MediumKey(a_db, Arg<0>());
    ChangeOrFail(
        a_db, "UPDATE medium SET barcode = :b1, barcode2 = :b2 WHERE medium_key = :k",
        [&](rm_Stmt& st) { st.Bind(":b1", Arg<1>()).Bind(":b2", Arg<2>()).Bind(":k", key); },
        "Medium with key " + std::to_string(key));
}

void dbo_SelectMedium::Run(rm_SqlDB& a_db)
{
    // The error text is passed as a lambda, so the string is put together only when it is called
    // for and a successful lookup doesn't pay for it.
    SelectOrFail(a_db, "barcode = :b", ByText(":b", Arg<0>()), Arg<1>(),
                 [&] { return "Medium " + Quoted(Arg<0>()); });
}

void dbo_SelectMediumByDrive::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "drive_name = :d", ByText(":d", Arg<0>()), Arg<1>(),
                 [&] { return "Medium in drive " + Quoted(Arg<0>()); });
}

void dbo_SelectMediumByVolList::Run(rm_SqlDB& a_db)
{
    // The medium of the first volume of the list (by barcode, else by volume id).
    const tlx::i_MediumVolSeq_t& vols = Arg<0>();
    // Must come before the first access to vols[0], since indexing an empty CORBA sequence is out
    // of range.
    if (vols.length() == 0)
    {
        rmdb_RaiseNotFound("Medium for an empty volume list");
    }
    std::string bc = Str(vols[0].mediumBarcode);
    // A barcode, when present, settles the matter: if no medium has it, the volume id is not tried
    // as a second chance.
    if (!bc.empty())
    {
        SelectOrFail(a_db, "barcode = :b", ByText(":b", bc), Arg<1>(),
                     [&] { return "Medium " + Quoted(bc); });
        return;
    }
    std::string id = Str(vols[0].medVolId);
    // An unknown volume id makes the subquery NULL. A comparison with NULL matches no row, so this
    // case ends in the same not-found error as a missing medium.
    SelectOrFail(a_db, "medium_key = (SELECT medium_key FROM medium_vol WHERE vol_id = :v)",
                 ByText(":v", id), Arg<1>(), [&] { return "Medium of volume " + Quoted(id); });
}

void dbo_SelectMediumByKey::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "medium_key = :k", ByInt(":k", Arg<0>()), Arg<1>(),
                 [&] { return "Medium with key " + std::to_string(Arg<0>()); });
}

void dbo_SelectMediumByMediaSetKey::Run(rm_SqlDB& a_db)
{
    // Media come in the order of their place in the set; medium_key breaks ties, so equal sequence
    // numbers still give a stable order.
    SelectSeq<tlx::i_Medium_t>(a_db, "set_key = :k", ByInt(":k", Arg<0>()), Arg<1>(),
                               "seq_num, medium_key");
}

void dbo_SelectMediumByPool::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_Medium_t>(a_db, "pool_key = :k", ByInt(":k", Arg<0>()), Arg<1>());
}

void dbo_SelectMediumBySerialNo::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "serial_no = :s", ByText(":s", Arg<0>()), Arg<1>(),
                 [&] { return "Medium with serial number " + Quoted(Arg<0>()); });
}

void dbo_SelectAllMedium::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_Medium_t>(a_db, "", NoBind(), Arg<0>());
}

void dbo_SelectMediaPage::Run(rm_SqlDB& a_db)
{
    // Pool 0 means media of all pools. Both ends of the key range are included and :n caps the
    // number of records: from 100 to 200 with a limit of 50 gives at most 50 of the keys 100 to
    // 200. A caller that goes on from the last key it got must pass that key plus one, or it gets
    // the same medium twice.
    const char* where = Arg<0>() != 0 ? "pool_key = :p AND medium_key >= :f AND medium_key <= :t"
                                      : "medium_key >= :f AND medium_key <= :t";
    SelectSeq<tlx::i_Medium_t>(
        a_db, where,
        [&](rm_Stmt& st)
        {
            // :p exists in the text only for a nonzero pool, so this test must stay the same as
            // the one that chose the text above.
            if (Arg<0>() != 0)
                st.Bind(":p", int64_t(Arg<0>()));
            st.Bind(":f", int64_t(Arg<1>()))
                .Bind(":t", int64_t(Arg<2>()))
                .Bind(":n", int64_t(Arg<3>()));
        },
        Arg<4>(), nullptr, " LIMIT :n");
}

void dbo_SelectBgRecallMedia::Run(rm_SqlDB& a_db)
{
    // The constant stands in the text, as in the partial index medium_bg_recall, so that the
    // index serves the query (a bound value would not match it).
    static_assert(rmdb_MEDIUM_BG_RECALL == 32768, "medium_bg_recall names the bit as 32768");
    SelectSeq<tlx::i_Medium_t>(a_db, "(status & 32768) != 0", NoBind(), Arg<0>());
}

void dbo_SelectAllMediumOrderedBySet::Run(rm_SqlDB& a_db)
{
    // COALESCE gathers media without a set under 0, so they form one group ahead of the sets with
    // positive keys. Within a set the order is the same as in dbo_SelectMediumByMediaSetKey.
    SelectSeq<tlx::i_Medium_t>(a_db, "", NoBind(), Arg<0>(),
                               "COALESCE(set_key, 0), seq_num, medium_key");
}

void dbo_GetMediaSetSize::Run(rm_SqlDB& a_db)
{
    // A set that doesn't exist gives 0, just like an empty one; there is no error to tell them
    // apart.
    Arg<1>() = static_cast<uint32_t>(
        Scalar(a_db, "SELECT COUNT(*) FROM medium WHERE set_key = :k", ByInt(":k", Arg<0>())));
}

void dbo_MediumForceClosed::Run(rm_SqlDB& a_db)
{
    // Closed, no longer open, every volume full with a close time.
    int64_t key = Arg<0>();
    // Sets the closed bit, then clears the open bit, and leaves the others alone: open alone
    // becomes closed alone, and open plus closed also becomes closed alone. It runs first because
    // an unknown key fails here, before any volume is changed.
    ChangeOrFail(
        a_db, "UPDATE medium SET status = (status | :c) & ~:o WHERE medium_key = :k",
        [&](rm_Stmt& st)
        { st.Bind(":c", rmdb_MEDIUM_CLOSED).Bind(":o", rmdb_MEDIUM_OPEN).Bind(":k", key); },
        "Medium with key " + std::to_string(key));
    // A close time already recorded is kept and only 0 is replaced by the current time, so closing
    // a medium twice doesn't move the earlier times. The number of rows is not checked, since a
    // medium may have no volumes.
    rm_Stmt(
        a_db,
        "UPDATE medium_vol SET status = status | :f, "
        "close_time = CASE WHEN close_time = 0 THEN :t ELSE close_time END WHERE medium_key = :k")
        .Bind(":f", mvst_FULL)
        .Bind(":t", static_cast<int64_t>(time(nullptr)))
        .Bind(":k", key)
        .Run();
}

// Medium volumes.

void dbo_AddMediumVol::Run(rm_SqlDB& a_db)
{
    Insert(a_db, Arg<0>());
}

void dbo_RemoveMediumVol::Run(rm_SqlDB& a_db)
{
    // An unknown barcode makes the subquery NULL, which matches nothing, so a missing medium and a
    // missing volume number lead to the same error.
    ChangeOrFail(
        a_db,
        "DELETE FROM medium_vol WHERE medium_key = (SELECT medium_key FROM medium WHERE barcode = "
        ":b) "
        "AND vol_nr = :n",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<0>()).Bind(":n", Arg<1>()); },
        "Volume " + std::to_string(Arg<1>()) + " of medium " + Quoted(Arg<0>()));
}

void dbo_UpdateMediumVol::Run(rm_SqlDB& a_db)
{
    const tlx::i_MediumVol_t& v = Arg<0>();
    std::string bc = Str(v.mediumBarcode);
    int64_t key = Resolve(a_db, s_mediumByBarcode, bc);
    // The whole record; the volume is found by its medium and number.
    static const std::string sql = []
    {
        std::string set;
        for (const std::string& c : WrittenCols<tlx::i_MediumVol_t>())
        {
            // Each column gets a parameter of its own name: columns a and b give "a = :a, b = :b".
            set += (set.empty() ? "" : ", ") + c + " = :" + c;
        }
        // The trailing underscore keeps the parameters of the WHERE clause apart from those named
        // after columns.
        return "UPDATE medium_vol SET " + set + " WHERE medium_key = :key_ AND vol_nr = :nr_";
    }();
    rm_Stmt st(a_db, sql.c_str());
    // The Binder fills the column parameters by going through the mapping; the two parameters of
    // the WHERE clause are not part of it and have to be bound by hand.
    Binder b(a_db, st);
    rm_Map<tlx::i_MediumVol_t>::Cols(b, v);
    st.Bind(":key_", key).Bind(":nr_", v.medVolNr);
    if (st.Run() == 0)
    {
        rmdb_RaiseNotFound("Volume " + std::to_string(v.medVolNr) + " of medium " + Quoted(bc) +
                           " not found");
    }
}

void dbo_SelectMediumVol::Run(rm_SqlDB& a_db)
{
    SelectOrFail(
        a_db, "barcode = :b AND vol_nr = :n",
        [&](rm_Stmt& st) { st.Bind(":b", Arg<0>()).Bind(":n", Arg<1>()); }, Arg<2>(),
        [&] { return "Volume " + std::to_string(Arg<1>()) + " of medium " + Quoted(Arg<0>()); });
}

void dbo_SelectMediumVolByKey::Run(rm_SqlDB& a_db)
{
    SelectOrFail(
        a_db, "medium_key = :k AND vol_nr = :n",
        [&](rm_Stmt& st) { st.Bind(":k", Arg<0>()).Bind(":n", Arg<1>()); }, Arg<2>(),
        [&] {
            return "Volume " + std::to_string(Arg<1>()) + " of medium key " +
                   std::to_string(Arg<0>());
        });
}

void dbo_SelectMediumVolByUUID::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "vol_id = :v", ByText(":v", Arg<0>()), Arg<1>(),
                 [&] { return "Volume " + Quoted(Arg<0>()); });
}

void dbo_SelectMediumVolByUdoId::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "udo_id = :v", ByText(":v", Arg<0>()), Arg<1>(),
                 [&] { return "Volume with UDO id " + Quoted(Arg<0>()); });
}

void dbo_SelectAllMediumVol::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_MediumVol_t>(a_db, "", NoBind(), Arg<0>());
}

void dbo_SelectAllMediumVolByBarcode::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_MediumVol_t>(a_db, "barcode = :b", ByText(":b", Arg<0>()), Arg<1>());
}

void dbo_MediumVol_SetLastRequestTime::Run(rm_SqlDB& a_db)
{
    // The given time is stored as it is, without a comparison with the stored one, so the last
    // call wins.
    ChangeOrFail(
        a_db, "UPDATE medium_vol SET last_request_time = :t WHERE medium_key = :k AND vol_nr = :n",
        [&](rm_Stmt& st) { st.Bind(":t", Arg<2>()).Bind(":k", Arg<0>()).Bind(":n", Arg<1>()); },
        "Volume " + std::to_string(Arg<1>()) + " of medium key " + std::to_string(Arg<0>()));
}

void dbo_FillCloseTime::Run(rm_SqlDB& a_db)
{
    // The test for 0 lets the first close time win; later calls change nothing. The result is
    // false both when a time was already there and when no such volume exists, so it can't be used
    // to tell whether the volume exists.
    rm_Stmt st(a_db, "UPDATE medium_vol SET close_time = :t WHERE close_time = 0 AND vol_nr = :n "
                     "AND medium_key = "
                     "(SELECT medium_key FROM medium WHERE barcode = :b)");
    st.Bind(":t", Arg<2>()).Bind(":n", Arg<1>()).Bind(":b", Arg<0>());
    Arg<3>() = st.Run() > 0;
}

// Media sets: the key is assigned by the database, the identifier too when it is empty.

void dbo_AddMediaSet::Run(rm_SqlDB& a_db)
{
    tlx::i_MediaSet_t& s = Arg<0>();
    if (Str(s.mediaSetId).empty())
    {
        // The member takes ownership of a plain char*, hence the string_dup; the temporary string
        // behind c_str() is gone at the end of this line. The caller sees the new identifier, as
        // it sees the key, in its own record.
        s.mediaSetId = CORBA::string_dup(cmn_UUID_t::New().ToString().c_str());
    }
    s.mediaSetKey = static_cast<CORBA::ULong>(Insert(a_db, s));
}

void dbo_SelectMediaSetByKey::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "set_key = :k", ByInt(":k", Arg<0>()), Arg<1>(),
                 "Media set with key " + std::to_string(Arg<0>()));
}

void dbo_SelectMediaSetById::Run(rm_SqlDB& a_db)
{
    SelectOrFail(a_db, "set_id = :i", ByText(":i", Arg<0>()), Arg<1>(),
                 "Media set " + Quoted(Arg<0>()));
}

void dbo_SelectAllMediaSet::Run(rm_SqlDB& a_db)
{
    SelectSeq<tlx::i_MediaSet_t>(a_db, "", NoBind(), Arg<0>());
}

void dbo_SetMediasetStatus::Run(rm_SqlDB& a_db)
{
    ChangeOrFail(
        a_db, "UPDATE media_set SET status = :s WHERE set_key = :k",
        [&](rm_Stmt& st) { st.Bind(":s", static_cast<uint32_t>(Arg<1>())).Bind(":k", Arg<0>()); },
        "Media set with key " + std::to_string(Arg<0>()));
}

// Arg<2> tells whether the set now has the wanted barcode, Arg<3> which barcode it has. Asking
// again for the barcode the set already has succeeds as well, so a caller may repeat the request.
void dbo_AssignSetBarcode::Run(rm_SqlDB& a_db)
{
    // The test and the write are one statement, so of two callers only one can set a barcode.
    rm_Stmt st(
        a_db,
        "UPDATE media_set SET barcode = :b WHERE set_key = :k AND (barcode = '' OR barcode = :b)");
    st.Bind(":b", Arg<1>()).Bind(":k", Arg<0>());
    Arg<2>() = st.Run() > 0;
    Arg<3>() = Arg<1>();
    if (Arg<2>())
    {
        return;
    }
    // No row changed, which has two possible causes: the set has another barcode, or there is no
    // such set. This read tells them apart. If the set has B1 and B2 was asked for, the caller
    // gets false and B1; a missing set raises an error.
    rm_Stmt sel(a_db, "SELECT barcode FROM media_set WHERE set_key = :k");
    sel.Bind(":k", Arg<0>());
    if (!sel.Step())
    {
        rmdb_RaiseNotFound("Media set with key " + std::to_string(Arg<0>()) + " not found");
    }
    Arg<3>() = sel.Text(0);
}
