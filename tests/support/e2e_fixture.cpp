/*
 * Fills the databases of the end-to-end tests, runs the migration binary on them and turns tables
 * and console output into text that can be compared. The two SQL scripts only alter and fill
 * tables, so the schema must be in place first. A run is bracketed by two clock readings; the
 * target's rendering replaces date-times inside that window with "<run>", and the source's
 * rendering puts the same word where a copy had to fill a time, so that the two texts can be
 * equal. Other functions strip the statement log from standard output or check the shape of a
 * fatal line.
 */
#include "tests/support/e2e_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "db/datetime.h"

namespace mig::test {
namespace {

// Column lists are written out so that a reader sees which value lands where. Texts carry
// quotes, backslashes, a tab and 4-byte characters; NULLs and zero dates sit in columns whose
// copy must fill or keep them.
constexpr std::string_view sourceScript = R"sql(
-- MyISAM returns a full scan in insertion order, as an old backup table may: the snapshot
-- then reads user 5's devices before user 1's, and user 1's as 7, 3, 9.
ALTER TABLE `user_device` ENGINE=MyISAM;

INSERT INTO `user` (id, password, algo, salt, avatar, balance, refer_code, referer_id,
  commission, referral_percentage, only_first_purchase, gift_amount, enable, is_admin,
  enable_balance_notify, enable_login_notify, enable_subscribe_notify, enable_trade_notify,
  last_login_time, member_status, remark, created_at, updated_at, deleted_at) VALUES
(1, '$2a$10$Qx', 'bcrypt', 's1', 'https://cdn.example.com/a/1.png', 1500, 'REF1', 0, 20, 10,
  NULL, 300, 1, 0, 1, NULL, 1, 0, '2024-02-01 09:30:00.250', 1,
  'O''Brien "VIP" C:\\vault 😀', '2023-01-05 10:00:00', '2023-06-01 12:00:00.500', NULL),
(2, 'pw2', 'default', 's2', '', 0, 'REF2', 1, 50, 0, 1, 200, 1, 0, NULL, NULL, NULL, NULL,
  NULL, 0, '', NULL, '0000-00-00 00:00:00', NULL),
(3, 'pw3', 'bcrypt', 's3', '', 0, 'REF3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 0,
  'soft-deleted', '2023-02-01 08:00:00', '2023-02-02 08:00:00', '2023-03-01 08:00:00'),
(4, 'pw4', 'bcrypt', 's4', '', 0, 'REF4', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, NULL, 0, 'unpaid',
  '2023-02-01 08:00:00', '2023-02-02 08:00:00', NULL),
(5, 'pw5', 'bcrypt', 's5', '', 70, 'REF5', 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0,
  '2024-03-03 03:03:03', 2, 'tab\there', '2023-04-01 08:00:00', '2023-04-02 08:00:00', NULL);

INSERT INTO `user_auth_methods` (id, user_id, auth_type, auth_identifier, verified,
  created_at, updated_at, deleted_at) VALUES
(21, 1, 'device', 'dev-7', 1, '2023-01-07 07:07:07', '2023-01-07 07:07:07', NULL),
(22, 1, 'email', 'o''brien@example.com', 1, '2023-01-05 10:00:00', '2023-01-05 10:00:00', NULL),
(24, 5, 'email', 'five"@example.com', NULL, '2023-04-01 08:00:00', NULL, NULL),
(25, 1, 'device', 'dev-3', 1, '2023-01-03 03:03:03', '2023-01-03 03:03:03', NULL),
(26, 5, 'device', 'dev-12', 0, '2023-04-03 08:00:00', '2023-04-03 08:00:00', NULL),
(27, 4, 'device', 'dev-10', 1, '2023-02-01 08:00:00', '2023-02-01 08:00:00', NULL);

INSERT INTO `user_device` (id, ip, user_id, user_agent, identifier, short_code, online, enabled,
  created_at, updated_at) VALUES
(13, '10.0.5.13', 5, 'Pad "13"', 'dev-13', 'S13', 1, 1, '2023-04-04 08:00:00.250',
  '2023-04-04 08:00:00.250'),
(11, '10.0.5.11', 5, 'Phone 11', 'dev-11', 'S11', 0, 1, '2023-04-02 08:00:00',
  '2023-04-02 08:00:00'),
(12, '10.0.5.12', 5, 'Laptop\\12', 'dev-12', 'S12', 1, NULL, '2023-04-03 08:00:00.125',
  '2023-04-03 08:00:00.125'),
(7, '10.0.1.7', 1, 'Mozilla/5.0 😀', 'dev-7', 'S7', NULL, 1, '2023-01-07 07:07:07.007',
  '2023-01-07 07:07:07.007'),
(3, '10.0.1.3', 1, 'UA 3', 'dev-3', 'S3', 1, 1, '2023-01-03 03:03:03', '2023-01-03 03:03:03'),
(9, '10.0.1.9', 1, 'UA 9', 'dev-9', 'S9', 1, 0, '2023-01-09 09:09:09.900', NULL),
(4, '10.0.2.4', 2, 'UA 4', 'dev-4', 'S4', 1, 1, NULL, NULL),
(8, '10.0.3.8', 3, 'UA 8', 'dev-8', 'S8', 0, 0, '2023-02-01 08:00:00', '2023-02-01 08:00:00'),
(10, '10.0.4.10', 4, 'UA 10', 'dev-10', 'S10', 1, 1, '2023-02-01 08:00:00',
  '2023-02-01 08:00:00');

INSERT INTO `order` (id, parent_id, user_id, subscription_user_id, order_no, type, quantity,
  price, amount, gift_amount, discount, coupon, coupon_discount, commission, payment_id, method,
  fee_amount, trade_no, status, subscribe_id, subscribe_token, app_account_token, is_new,
  created_at, updated_at) VALUES
(101, 0, 1, 1, 'NO-101', 1, 1, 1000, 1000, 0, 0, 'SAVE''10 "x"', 100, 0, 11, 'stripe', 30,
  'T\\101', 3, 31, 'tok101', '6f1c2a9e-0000-4000-8000-000000000101', NULL,
  '2023-01-10 10:00:00', '2023-01-10 10:05:00'),
(102, 101, 1, 1, 'NO-102', 2, 1, 500, 500, 0, 0, '', 0, 0, 12, 'alipay', 0, 'T102', 1, 31,
  'tok102', '', 1, '2023-01-11 10:00:00', '2023-01-11 10:00:00'),
(103, 0, 3, 3, 'NO-103', 1, 1, 800, 800, 0, 0, '', 0, 0, 11, 'stripe', 0, 'T103', 3, 32,
  'tok103', '', 0, '2023-02-05 10:00:00', '2023-02-05 10:00:00'),
(104, 0, 4, 4, 'NO-104', 1, 1, 800, 800, 0, 0, '', 0, 0, 11, 'stripe', 0, 'T104', 2, 32,
  'tok104', '', 0, '2023-02-05 10:00:00', '2023-02-05 10:00:00'),
(105, 0, 5, 5, 'NO-105', 1, 12, 9900, 9900, 0, 0, '', 0, 0, 12, 'alipay', 0, 'T105', 3, 32,
  'tok105', '', 1, NULL, NULL),
(106, 0, 0, 0, 'NO-106', 1, 1, 1, 1, 0, 0, '', 0, 0, 11, 'stripe', 0, 'T106', 3, 31, '', '', 0,
  '2023-01-01 00:00:00', '2023-01-01 00:00:00');

INSERT INTO `user_subscribe` (id, user_id, order_id, subscribe_id, start_time, expire_time,
  finished_at, traffic, download, upload, token, uuid, status, note, created_at,
  updated_at) VALUES
(201, 1, 101, 31, 1673344800, 1704880800, NULL, 107374182400, 123, 456, 'subtok-1',
  'uuid-201', 1, 'note "1"', '2023-01-10 10:00:00', '2023-01-10 10:00:00'),
(202, 5, 105, 32, 1680336000, 1711958400, 0, 0, 0, 0, 'subtok-5', 'uuid-202', 2, '', NULL,
  '2023-04-02 08:00:00'),
(203, 4, 104, 32, 1675591200, 1707127200, NULL, 0, 0, 0, 'subtok-4', 'uuid-203', 1, '',
  '2023-02-05 10:00:00', '2023-02-05 10:00:00');

INSERT INTO `apple_iap_transactions` (id, user_id, original_transaction_id, transaction_id,
  product_id, purchase_at, revocation_at, jws_hash, created_at, updated_at) VALUES
(301, 2, 'orig-301', 'tx-301', 'com.example.pro', '2023-03-01 12:00:00.999', NULL, 'hash301',
  '2023-03-01 12:00:01', '2023-03-01 12:00:01'),
(302, 99, 'orig-302', 'tx-302', 'com.example.pro', '2023-03-02 12:00:00', NULL, 'hash302',
  '2023-03-02 12:00:01', '2023-03-02 12:00:01');

INSERT INTO `system_logs` (id, type, date, object_id, content, created_at) VALUES
(401, 1, '2023-01-10', 1, '{"msg":"login \\"ok\\""}', '2023-01-10 10:00:00'),
(402, 2, '2023-02-05', 3, 'about the soft-deleted user', '2023-02-05 10:00:00'),
(403, 1, '2023-02-05', 4, 'about an unpaid user', '2023-02-05 10:00:00'),
(404, 3, '2023-03-01', 2, 'zero time 😀', NULL);

INSERT INTO `subscribe` (id, name, language, description, unit_price, unit_time, discount,
  replacement, inventory, traffic, speed_limit, device_limit, quota, new_user_only, nodes,
  node_tags, `show`, sell, sort, deduction_ratio, allow_deduction, reset_cycle, renewal_reset,
  show_original_price, created_at, updated_at) VALUES
(31, 'Pro 月付', 'zh', '含 "引号" 与 \\ 反斜杠 😀', 1000, 'Month',
  '[{"quantity":3,"discount":90}]', 0, -1, 100, 0, 3, 0, NULL, '1,2', 'hk', 1, 1, 1, 0, 1, 0,
  0, NULL, '2022-12-01 00:00:00', '2022-12-01 00:00:00'),
(32, 'Max', 'en', '', 9900, 'Year', '', 0, 100, 1000, 0, 5, 0, 0, '', '', NULL, 0, 2, 0, 0, 1,
  1, 1, NULL, NULL);

INSERT INTO `payment` (id, name, platform, icon, domain, config, description, fee_mode,
  fee_percent, fee_amount, enable, token) VALUES
(11, 'Stripe', 'stripe', '', 'https://pay.example.com', '{"key":"sk_\\"x\\""}', 'card', 1, 3,
  0, 1, 'tok-stripe'),
(12, 'Alipay', 'alipay', '', '', '{}', '', 0, 0, 0, NULL, 'tok-ali');

INSERT INTO `system` (id, category, `key`, `value`, `type`, `desc`, created_at,
  updated_at) VALUES
(1, 'site', 'site_name', 'Velmor 😀', 'string', '站点名称 "name"', '2022-01-01 00:00:00',
  '2022-01-01 00:00:00'),
(2, 'site', 'path', 'C:\\srv\\www', 'string', 'back\\slash', NULL, '2022-01-02 00:00:00'),
(3, 'register', 'enable', 'true', 'bool', '', '2022-01-03 00:00:00', '2022-01-03 00:00:00');
)sql";

// User 50 is live and owns a row in each of the member and family tables, while user 51 is
// soft-deleted. In the catalogue tables, subscribe 31 and system 1 share their ids with source
// rows but hold other values, whereas subscribe 39, payment 19 and system 9 have no counterpart in
// the source. A test can thus tell a replaced row from a kept or a removed one.
constexpr std::string_view targetScript = R"sql(
INSERT INTO `user` (id, salt, remark, enable, created_at, updated_at, deleted_at) VALUES
(50, 't50', 'target only', 1, '2024-01-01 00:00:00', '2024-01-01 00:00:00', NULL),
(51, 't51', 'target, deleted', 0, '2024-01-02 00:00:00', '2024-01-02 00:00:00',
  '2024-02-01 00:00:00');
INSERT INTO `user_auth_methods` (id, user_id, auth_type, auth_identifier) VALUES
(60, 50, 'email', 't@example.com');
INSERT INTO `user_device` (id, ip, user_id, identifier) VALUES (70, '10.9.9.9', 50, 'dev-t');
INSERT INTO `order` (id, user_id, order_no, status) VALUES (80, 50, 'NO-T80', 3);
INSERT INTO `user_subscribe` (id, user_id, token) VALUES (90, 50, 'subtok-t');
INSERT INTO `apple_iap_transactions` (id, user_id, transaction_id) VALUES (95, 50, 'tx-t');
INSERT INTO `system_logs` (id, type, object_id, content) VALUES (96, 1, 50, 'target log');
INSERT INTO `user_family` (id, owner_user_id, max_members, status) VALUES (5, 50, 3, 1);
INSERT INTO `user_family_member` (id, family_id, user_id, role, status, join_source) VALUES
(5, 5, 50, 1, 1, 'signup');
INSERT INTO `subscribe` (id, name, created_at) VALUES (31, 'Old plan', '2021-01-01 00:00:00'),
(39, 'Gone plan', '2021-01-01 00:00:00');
INSERT INTO `payment` (id, name, token) VALUES (19, 'OldPay', 'tok-old');
INSERT INTO `system` (id, category, `key`, `value`) VALUES (1, 'site', 'site_name', 'old name'),
(9, 'old', 'obsolete', 'x');
)sql";

// One column as the renderings need it: a date-time may be replaced by "<run>", every other type
// is selected as it stands.
struct ColumnInfo {
    std::string name;
    bool dateTime = false;
};

// Asks the server rather than keeping a list here, so a column added to the schema enters the
// comparisons without a change to this code. The order by ordinal_position fixes the order of the
// rendered values, which both sides of a comparison must share. A table that does not exist in the
// current database gives an empty list.
std::vector<ColumnInfo> columnsOf(TempDatabase& db, std::string_view table,
                                  std::source_location loc) {
    std::vector<ColumnInfo> out;
    for (const Row& r : db.queryRows(fmt::format("SELECT column_name, data_type FROM "
                                                 "information_schema.columns WHERE table_schema "
                                                 "= DATABASE() AND table_name = '{}' ORDER BY "
                                                 "ordinal_position",
                                                 table),
                                     loc))
        out.push_back({r[0].value_or(""), r[1].value_or("") == "datetime"});
    return out;
}

// Date-times go through the same IF on both sides, so that both render them as text alike.
std::string runTimeOr(std::string_view column, std::string_view condition) {
    // The replacement keeps the column's own name as its alias. For created_at and the condition
    // FALSE this gives IF(FALSE, '<run>', `created_at`) AS `created_at`, which leaves the value
    // alone but still passes it through the IF.
    return fmt::format("IF({}, '<run>', `{}`) AS `{}`", condition, column, column);
}

// Matches a stamp such as "2024/05/06 07:08:09 ", which is exactly 20 characters with its closing
// space. The callers therefore cut 20 characters off a text before they search it, and the regex
// is built only once.
const std::regex& stampPattern() {
    static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return re;
}

// Removes the statement log's entries from `out`: each begins with "\r\n" and a stamp, runs
// to the end of its line and one more; a statement of several lines (the paid-user query)
// continues on lines that begin with a tab, which no console text does.
std::string removeEntries(std::string_view out, bool keepErrors, int* errors) {
    std::string kept;
    size_t pos = 0;
    while (pos < out.size()) {
        // Text after the last "\r\n" cannot hold an entry, so it is kept whole and the scan ends.
        size_t start = out.find("\r\n", pos);
        if (start == std::string_view::npos) {
            kept.append(out.substr(pos));
            break;
        }
        kept.append(out.substr(pos, start - pos));
        std::string head(out.substr(start + 2, 20));
        // A "\r\n" that no stamp follows belongs to the console text and is kept. The scan resumes
        // directly behind it, so in "\r\n\r\n" plus a stamp the second pair is still recognised as
        // the start of an entry.
        if (!std::regex_search(head, stampPattern())) {
            kept.append("\r\n");
            pos = start + 2;
            continue;
        }
        // The first search ends the stamped line and the second ends the line after it. In "\r\n",
        // a stamp, "x\nSELECT 1\nnext", the entry closes with the newline after "SELECT 1" and
        // "next" stays in the result. Output that stops in the middle of an entry makes the entry
        // run to the end of the text.
        size_t end = out.find('\n', start + 2);
        end = end == std::string_view::npos ? out.size() : out.find('\n', end + 1);
        // Takes in each further line that begins with a tab, so a statement of several lines
        // leaves no remains among the console texts.
        while (end != std::string_view::npos && end + 1 < out.size() && out[end + 1] == '\t')
            end = out.find('\n', end + 1);
        // Moves past the closing newline, so that the entry owns it and the next round starts on
        // the following line.
        end = end == std::string_view::npos ? out.size() : end + 1;
        std::string_view entry = out.substr(start, end - start);
        // Only the stamped line decides whether an entry is slow, so the same words inside the
        // statement below it have no effect. The search for the line's end starts at 2 because the
        // entry opens with "\r\n", whose own newline stands at index 1.
        const bool slow =
            entry.substr(0, entry.find('\n', 2)).find("SLOW SQL >= ") != std::string_view::npos;
        if (!slow && errors) ++*errors;
        if (!slow && keepErrors) kept.append(entry);
        pos = end;
    }
    return kept;
}

}  // namespace

// The rows cover the edges of who has paid. Orders 101, 103 and 105 have status 3 and make users
// 1, 3 and 5 paid, and transaction 301 adds user 2. Order 104 has status 2, so user 4 stays
// unpaid; order 106 names user 0 and transaction 302 names user 99, whom the script does not
// create. The zero date of user 2 needs an SQL mode that accepts zero dates.
void loadE2eSource(TempDatabase& src) { src.execScript(sourceScript); }

void loadE2eTarget(TempDatabase& dst) { dst.execScript(targetScript); }

// The trigger's name is built from the table's, so a table can have one such trigger: a second
// call for the same table fails on the duplicate name. Rows already present are not checked, since
// the trigger fires only on inserts; load the target before calling this if its own rows meet the
// condition. The condition goes into the statement as SQL, unquoted.
void refuseInserts(TempDatabase& db, std::string_view table, std::string_view condition) {
    db.exec(fmt::format(
        "CREATE TRIGGER `refuse_{}` BEFORE INSERT ON `{}` FOR EACH ROW IF {} THEN SIGNAL "
        "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF",
        table, table, condition));
}

// The list is built once and handed out by reference, so it stays valid for the whole test
// program. Its order is also the order of the lines in checksums.
const std::vector<std::string>& allTables() {
    static const std::vector<std::string> tables = {"user",        "user_auth_methods",
                                                    "user_device", "user_subscribe",
                                                    "order",       "apple_iap_transactions",
                                                    "system_logs", "subscribe",
                                                    "payment",     "system",
                                                    "user_family", "user_family_member"};
    return tables;
}

MigrationRun runMigration(const TempDatabase& src, const TempDatabase& dst,
                          const std::vector<std::string>& flags) {
    return runMigration(src.dsn(), dst.dsn(), flags);
}

// Reads the clock on both sides of the run and turns the readings into local times of e2eZone, the
// zone that the binary also gets through TZ. If the two zones differed, the times the run writes
// would miss the window and targetRows would not replace them.
MigrationRun runMigration(const std::string& srcDsn, const std::string& dstDsn,
                          const std::vector<std::string>& flags, const PidWatch& watch,
                          const EnvVars& extraEnv) {
    std::vector<std::string> args = {"-src", srcDsn, "-dst", dstDsn};
    args.insert(args.end(), flags.begin(), flags.end());
    Result<Zone> zone = loadZone(std::string(e2eZone));
    EXPECT_TRUE(zone.ok()) << "time zone " << e2eZone << " is not installed";
    // A missing zone is recorded as a test failure but does not stop the run; UTC only keeps the
    // code below working.
    const Zone z = zone.ok() ? *zone : utcZone();

    MigrationRun run;
    const DateTime before = clockNow();
    EnvVars env = {{"TZ", std::string(e2eZone)}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    run.result = runBinary(args, env, std::chrono::seconds(120), watch);
    const DateTime after = clockNow();
    // The bounds are whole seconds and are widened to allow for fractions and rounding. Clock
    // seconds 100 before and 103 after the run give a window from 99 to 105.
    run.windowStart = formatWireDateTime(DateTime::fromUnix(before.unixSeconds() - 1), z).value();
    run.windowEnd = formatWireDateTime(DateTime::fromUnix(after.unixSeconds() + 2), z).value();
    return run;
}

// Each date-time column is tested against the window on its own, so one row can show "<run>" in
// updated_at and a copied time in created_at. For a NULL, BETWEEN yields NULL, which IF treats as
// not met, and the value still reads as NULL. The table needs an `id` column for the order.
std::string targetRows(TempDatabase& db, std::string_view table, std::string_view windowStart,
                       std::string_view windowEnd, std::source_location loc) {
    std::vector<std::string> select;
    for (const ColumnInfo& c : columnsOf(db, table, loc))
        select.push_back(c.dateTime ? runTimeOr(c.name, fmt::format("`{}` BETWEEN '{}' AND '{}'",
                                                                    c.name, windowStart, windowEnd))
                                    : fmt::format("`{}`", c.name));
    return db.dumpQuery(
        fmt::format("SELECT {} FROM `{}` ORDER BY id", fmt::join(select, ","), table), loc);
}

std::string targetRows(TempDatabase& db, std::string_view table, const MigrationRun& run,
                       std::source_location loc) {
    return targetRows(db, table, run.windowStart, run.windowEnd, loc);
}

// Builds one select expression per column. An override comes first, then the treatment of
// date-times, then the plain column.
std::string sourceRowsAsCopied(TempDatabase& src, std::string_view table, std::string_view ids,
                               const ColumnOverrides& overrides, std::source_location loc) {
    std::vector<std::string> select;
    for (const ColumnInfo& c : columnsOf(src, table, loc)) {
        std::string expr;
        // If a column is listed twice in the overrides, the last one wins. An override on
        // created_at or updated_at also displaces the "<run>" rule below.
        for (const auto& [column, sql] : overrides)
            if (column == c.name) expr = fmt::format("{} AS `{}`", sql, c.name);
        if (expr.empty() && c.dateTime) {
            // Only these two columns are filled when the source has no time. User 2 of the source
            // script has a NULL created_at and a zero updated_at, and both read "<run>", while
            // that user's NULL last_login_time stays NULL.
            const bool automatic = c.name == "created_at" || c.name == "updated_at";
            expr = runTimeOr(c.name, automatic ? fmt::format("`{0}` IS NULL OR `{0}` = "
                                                             "'0000-00-00 00:00:00'",
                                                             c.name)
                                               : "FALSE");
        }
        select.push_back(expr.empty() ? fmt::format("`{}`", c.name) : expr);
    }
    std::string sql = fmt::format("SELECT {} FROM `{}`", fmt::join(select, ","), table);
    // `ids` is placed inside IN as it is, so it may be a list such as "1,2,5" or a whole SELECT
    // that yields one column.
    if (!ids.empty()) sql += fmt::format(" WHERE id IN ({})", ids);
    return src.dumpQuery(sql + " ORDER BY id", loc);
}

std::string dumpTables(TempDatabase& db, const std::vector<std::string>& tables,
                       std::source_location loc) {
    std::string out;
    // The times are not replaced here, so two dumps are equal only if the rows were left untouched
    // between them.
    for (const std::string& t : tables) out += "== " + t + "\n" + db.dumpTable(t, "id", "*", loc);
    return out;
}

std::string checksums(TempDatabase& db, std::source_location loc) {
    std::vector<std::string> quoted;
    // The backticks are required, since `order` is a reserved word.
    for (const std::string& t : allTables()) quoted.push_back(fmt::format("`{}`", t));
    return db.dumpQuery(fmt::format("CHECKSUM TABLE {}", fmt::join(quoted, ", ")), loc);
}

std::string withoutSlowEntries(std::string_view out) { return removeEntries(out, true, nullptr); }

std::string withoutLogEntries(std::string_view out) { return removeEntries(out, false, nullptr); }

// Works out the stripped text as well and discards it; only the count matters. An entry of any
// kind other than slow counts.
int countErrorEntries(std::string_view out) {
    int errors = 0;
    (void)removeEntries(out, false, &errors);
    return errors;
}

// The text after the stamp must equal the message and its newline, so a second line, or anything
// after the message, gives false.
bool isFatalLine(std::string_view err, std::string_view message) {
    // Keeps the cuts at 20 in range: substr throws when its start lies beyond the end of the text.
    if (err.size() < 20) return false;
    std::string stamp(err.substr(0, 20));
    return std::regex_search(stamp, stampPattern()) &&
           err.substr(20) == std::string(message) + "\n";
}

// With no details this is the same as isFatalLine. The check of the prefix comes first, so the cut
// after it cannot go out of range.
bool isFatalLineAfter(std::string_view err, const std::vector<std::string>& details,
                      std::string_view message) {
    std::string lines;
    for (const std::string& d : details) lines += d + "\n";
    return err.starts_with(lines) && isFatalLine(err.substr(lines.size()), message);
}

}  // namespace mig::test
