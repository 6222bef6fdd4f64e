/*
 * Builds the inputs for the migration step tests and captures what the steps put out. Records and
 * the source script carry fixed values derived from ids, so a test can state an expected row
 * exactly. StageHandle opens a database handle whose clock, statement log and wire observer are
 * all under the test's control. The test then reads back the statement texts and may shorten them
 * to shapes before comparing sequences. Console and log text go through memory streams, which have
 * to be flushed before a read and closed before their buffer is freed.
 */
#include "tests/support/fixtures.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "tests/support/db_helpers.h"

namespace mig::test {

Device deviceRecord(int64_t id, int64_t userId, std::string identifier) {
    Device d;
    d.Id = id;
    d.UserId = userId;
    d.Identifier = std::move(identifier);
    d.Ip = fmt::format("10.0.0.{}", id % 256);
    d.UserAgent = fmt::format("agent-{}", id);
    d.ShortCode = fmt::format("sc{}", id);
    d.Online = (id % 2) == 0;
    d.Enabled = true;
    d.CreatedAt = DateTime::fromUnix(1600000000 + id);
    d.UpdatedAt = DateTime::fromUnix(1600001000 + id);
    return d;
}

// Uses the same time formula as deviceRecord, so a method and a device with equal ids carry equal
// times. Fields not set here keep the defaults of the record type.
AuthMethod authRecord(int64_t id, int64_t userId, std::string authType, std::string identifier) {
    AuthMethod a;
    a.Id = id;
    a.UserId = userId;
    a.AuthType = std::move(authType);
    a.AuthIdentifier = std::move(identifier);
    a.Verified = true;
    a.CreatedAt = DateTime::fromUnix(1600000000 + id);
    a.UpdatedAt = DateTime::fromUnix(1600001000 + id);
    return a;
}

DateTime fixedClockTime() { return DateTime::fromUnix(1714979289, 123'000'000); }

// The fraction differs as well as the day, so the two times stay distinct even where only the time
// of day is compared.
DateTime otherFixedTime() { return DateTime::fromUnix(1714979289 + 86400, 456'000'000); }

// Digits below the millisecond are cut off, not rounded: 123'999'999 ns prints as .123.
std::string serverTimeText(const DateTime& t) {
    auto cs = t.civil(localZone());
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", cs.year(), cs.month(),
                       cs.day(), cs.hour(), cs.minute(), cs.second(), t.nanos() / 1'000'000);
}

ConsoleCapture::ConsoleCapture() {
    // The stream keeps the addresses of buf_ and size_ and updates both members when it is flushed
    // or closed, so the object has to stay where it was built.
    file_ = open_memstream(&buf_, &size_);
    console_ = std::make_unique<Console>(file_);
}

ConsoleCapture::~ConsoleCapture() {
    // The console goes first because it holds file_. The buffer is freed last, since closing the
    // stream can still write to it or reallocate it.
    console_.reset();
    if (file_) std::fclose(file_);
    std::free(buf_);
}

std::string ConsoleCapture::text() const {
    // Until the flush, buf_ and size_ may lag behind what was written. The length comes from
    // size_, so a zero byte in the output does not cut the text short.
    std::fflush(file_);
    return std::string(buf_ ? buf_ : "", size_);
}

StageHandle::StageHandle(const std::string& dsn) : StageHandle(dsn, Options{}) {}

StageHandle::StageHandle(const std::string& dsn, Options options)
    : wire_(std::make_shared<std::vector<std::string>>()) {
    logFile_ = open_memstream(&logBuf_, &logSize_);
    StatementLogSettings logSettings;
    logSettings.colors = false;
    // No elapsed time is below zero, so a threshold of -1 ns makes even an immeasurably quick
    // statement count as slow.
    logSettings.slowThreshold =
        options.logEveryStatement ? std::chrono::nanoseconds(-1) : neverSlow;
    // Every entry printed one by one: tests read the log as the list of statements sent.
    if (options.logEveryStatement) logSettings.slowEntriesPerStep = SIZE_MAX;
    DbSettings settings;
    settings.log = std::make_shared<StatementLog>(logSettings, logFile_);
    DateTime first = options.clock;
    // Held by shared pointer because the clock is a copyable function: its copies advance one
    // common counter instead of each starting again at zero.
    int64_t stepMillis = options.clockStepMillis;
    // Read by every connection of the handle, which may be several at once.
    auto readings = std::make_shared<std::atomic<int64_t>>(0);
    settings.clock = [first, stepMillis, readings] {
        // The old value of the counter is used, so the first reading is exactly `first`; with a
        // step of 0 each later one is too.
        int64_t ms = stepMillis * (*readings)++;
        int64_t nanos = static_cast<int64_t>(first.nanos()) + (ms % 1000) * 1'000'000;
        // Carries a full second out of the fraction. From 07:08:09.123 with a step of 900 ms, the
        // second reading sums to 1'023'000'000 ns and becomes 07:08:10.023.
        return DateTime::fromUnix(first.unixSeconds() + ms / 1000 + nanos / 1'000'000'000,
                                  static_cast<uint32_t>(nanos % 1'000'000'000));
    };
    // The observer shares ownership of the list instead of capturing `this`, so the list lives as
    // long as anything can still append to it. With recordWire off no observer is set, and mark()
    // stays 0.
    auto wire = wire_;
    if (options.recordWire)
        settings.wireObserver = [wire](std::string_view sql) { wire->emplace_back(sql); };
    settings.forceLastInsertId = options.forceLastInsertId;
    settings.bulkExecution = options.bulkExecution;
    settings.sessionSetup = options.sessionSetup;
    auto h = openDb(dsn, settings);
    if (h.ok()) {
        handle_ = std::move(h.value());
    } else {
        // handle_ stays null here, which is what operator bool reports; db() may be called only
        // after checking it.
        openError_ = h.error().message;
    }
}

StageHandle::~StageHandle() {
    // The handle's statement log writes to logFile_, so the handle has to go before the stream is
    // closed, and the stream before its buffer is freed.
    handle_.reset();
    if (logFile_) std::fclose(logFile_);
    std::free(logBuf_);
}

std::vector<std::string> StageHandle::wireSince(size_t from) const {
    // A mark taken when nothing has been sent since equals the size and gives an empty list.
    if (from >= wire_->size()) return {};
    return std::vector<std::string>(wire_->begin() + static_cast<std::ptrdiff_t>(from),
                                    wire_->end());
}

std::string StageHandle::logText() const {
    std::fflush(logFile_);
    return std::string(logBuf_ ? logBuf_ : "", logSize_);
}

std::vector<std::string> StageHandle::loggedStatements() const {
    // Each entry's second line reads "[1.234ms] [rows:N] STATEMENT".
    std::vector<std::string> out;
    std::istringstream in(logText());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '[') continue;
        size_t rows = line.find("] [rows:");
        if (rows == std::string::npos) continue;
        // The search starts two characters on, past the bracket that closes the duration, which
        // would otherwise match again. In "[1.234ms] [rows:3] SELECT 1" `rows` is 8, the search
        // from 10 finds 17, and the text from 19 is "SELECT 1".
        size_t end = line.find("] ", rows + 2);
        if (end == std::string::npos) continue;
        out.push_back(line.substr(end + 2));
    }
    return out;
}

namespace {

// The back-quoted table name that follows `prefix` at the start of `sql`, or "".
std::string tableAfter(std::string_view sql, std::string_view prefix) {
    // Also turns away a text shorter than the prefix, so the substr below cannot start past the
    // end.
    if (sql.substr(0, prefix.size()) != prefix) return {};
    std::string_view rest = sql.substr(prefix.size());
    if (rest.empty() || rest[0] != '`') return {};
    size_t close = rest.find('`', 1);
    if (close == std::string_view::npos) return {};
    // The closing quote is kept, so the name appears in a shape as it does in the statement:
    // `user` with its back quotes.
    return std::string(rest.substr(0, close + 1));
}

}  // namespace

// Matching is case-sensitive and needs a back-quoted table name right after the keyword. Whatever
// fails that, such as a SELECT with a column list, comes back whole.
std::string statementShape(std::string_view sql) {
    if (std::string t = tableAfter(sql, "INSERT INTO "); !t.empty()) {
        size_t values = sql.find(" VALUES ");
        size_t rows = 0;
        if (values != std::string_view::npos) {
            // One row is taken for granted, then one more for each separator between rows: VALUES
            // (1),(2),(3) has two separators and gives x3. An insert without " VALUES " gives x0.
            rows = 1;
            for (size_t p = sql.find("),(", values); p != std::string_view::npos;
                 p = sql.find("),(", p + 3))
                ++rows;
        }
        return fmt::format("INSERT {} x{}", t, rows);
    }
    if (std::string t = tableAfter(sql, "SELECT * FROM "); !t.empty()) return "SELECT " + t;
    if (std::string t = tableAfter(sql, "UPDATE "); !t.empty()) return "UPDATE " + t;
    if (sql.starts_with("SAVEPOINT ")) return "SAVEPOINT";
    if (sql.starts_with("ROLLBACK TO SAVEPOINT ")) return "ROLLBACK TO SAVEPOINT";
    return std::string(sql);
}

// Gives one shape per text in the same order, so an index in the result is also the index of the
// full statement.
std::vector<std::string> statementShapes(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(statementShape(t));
    return out;
}

}  // namespace mig::test

namespace mig::test {

// The inserts name no columns, so each row has to follow the schema's column order and count. Ids
// run in a separate block of ten per table, so a reference shows its target: orders point at
// payment 80 and at subscribe 70 or 71. Device 20 has no login method with its identifier and
// method 12 has no device, while "dev-1b" pairs method 11 with device 21. The all-zero dates need
// an sql_mode that accepts them. A change to who has paid must also be made in
// sourceFixturePaidIDs.
std::string sourceFixtureScript() {
    return R"sql(
INSERT INTO `user` VALUES
  (1,'pw1','bcrypt','salt1','a1.png',100,'R1',0,5,10,1,7,1,0,1,NULL,0,1,
   '2024-01-02 03:04:05.678',1,'first','2023-01-01 00:00:00.001','2023-06-01 12:00:00.500',NULL),
  (2,'pw2','bcrypt','salt2','',0,'R2',1,0,0,NULL,0,1,0,NULL,NULL,NULL,NULL,
   NULL,0,'','2023-02-01 00:00:00.000','2023-02-02 00:00:00.000','2024-02-02 00:00:00.000'),
  (3,'pw3','md5','salt3','',0,'R3',0,0,0,0,0,0,0,0,0,0,0,
   NULL,0,'','2023-03-01 00:00:00.000','2023-03-02 00:00:00.000',NULL),
  (4,'pw4','bcrypt','salt4','b.png',-20,'R4',3,1,2,0,9,0,1,0,1,1,0,
   '2024-04-04 04:04:04.004',2,'zero times',NULL,'0000-00-00 00:00:00.000',NULL);
INSERT INTO user_auth_methods VALUES
  (10,1,'email','one@example.com',1,'2023-01-01 00:00:01.000','2023-01-01 00:00:02.000',NULL),
  (11,1,'device','dev-1b',0,'2023-01-01 00:00:03.000','2023-01-01 00:00:04.000',NULL),
  (12,1,'device','gone',1,'2023-01-01 00:00:05.000','2023-01-01 00:00:06.000',
   '2024-03-03 00:00:00.000'),
  (13,2,'device','dev-2',NULL,'2023-01-01 00:00:07.000','2023-01-01 00:00:08.000',NULL),
  (14,3,'device','dev-3',1,'2023-01-01 00:00:09.000','2023-01-01 00:00:10.000',NULL),
  (15,4,'Device','dev-4',1,NULL,NULL,NULL);
INSERT INTO user_device VALUES
  (20,'10.0.0.1',1,'agent a','dev-1a','s20',1,1,'2023-05-01 10:00:00.100',
   '2023-05-01 10:00:00.200'),
  (21,'10.0.0.2',1,'agent b','dev-1b','s21',0,NULL,'2023-05-02 10:00:00.000',
   '2023-05-02 11:00:00.000'),
  (22,'10.0.0.3',2,'agent c','dev-2','s22',NULL,1,'2023-05-03 10:00:00.000',
   '2023-05-03 11:00:00.000'),
  (23,'10.0.0.4',3,'agent d','dev-3','s23',1,1,'2023-05-04 10:00:00.000',
   '2023-05-04 11:00:00.000'),
  (24,'10.0.0.5',4,'agent e','dev-4','s24',0,0,'0000-00-00 00:00:00.000',NULL);
INSERT INTO `order` VALUES
  (30,0,1,1,'NO30',1,1,990,990,0,0,'',0,0,80,'stripe',10,'T30',3,70,'tok30',
   'a3bb189e-8bf9-3888-9912-ace4e6543002',1,'2023-07-01 00:00:00.000','2023-07-01 00:00:01.000'),
  (31,30,1,1,'NO31',2,2,500,1000,5,-3,'C1',100,7,80,'stripe',0,'T31',1,71,'tok31','',0,
   '2023-07-02 00:00:00.000','2023-07-02 00:00:01.000'),
  (32,0,2,2,'NO32',1,1,990,990,0,0,'',0,0,80,'alipay',0,'T32',5,70,'tok32','',0,
   '2023-07-03 00:00:00.000','2023-07-03 00:00:01.000'),
  (33,0,3,3,'NO33',1,1,990,990,0,0,'',0,0,80,'alipay',0,'T33',2,70,'tok33','',0,
   '2023-07-04 00:00:00.000','2023-07-04 00:00:01.000'),
  (34,0,4,4,'NO34',1,1,990,990,0,0,'',0,0,80,'alipay',0,'T34',3,70,'tok34','',1,NULL,NULL);
INSERT INTO user_subscribe VALUES
  (40,1,30,70,1700000000,1800000000,NULL,1073741824,12345,678,'subtok40',
   'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',1,'note 40','2023-08-01 00:00:00.000',
   '2023-08-01 00:00:01.000'),
  (41,2,32,70,1700000000,1800000000,1750000000,0,0,0,'subtok41','u41',2,'',
   '2023-08-02 00:00:00.000','2023-08-02 00:00:01.000'),
  (42,3,33,70,0,0,NULL,0,0,0,'subtok42','u42',0,'','2023-08-03 00:00:00.000',
   '2023-08-03 00:00:01.000');
INSERT INTO apple_iap_transactions VALUES
  (50,2,'otx50','tx50','com.example.month','2023-09-01 00:00:00.000',NULL,'hash50',
   '2023-09-01 00:00:01.000','2023-09-01 00:00:02.000'),
  (51,3,'otx51','tx51','com.example.year',NULL,'2023-09-05 00:00:00.000','hash51',
   '2023-09-02 00:00:01.000','2023-09-02 00:00:02.000');
INSERT INTO system_logs VALUES
  (60,1,'2024-01-01',1,'login','2024-01-01 08:00:00.000'),
  (61,7,'2024-01-02',2,'{"balance":-5}','2024-01-02 08:00:00.000'),
  (62,1,'2024-01-03',3,'about user 1','2024-01-03 08:00:00.000'),
  (63,4,'',4,'zero time',NULL);
INSERT INTO subscribe VALUES
  (70,'Monthly','en','one month',990,'Month','[]',0,-1,100,0,3,0,0,'1,2','hk',1,1,1,0,
   NULL,0,NULL,1,'2022-01-01 00:00:00.000','2022-01-02 00:00:00.000'),
  (71,'Yearly','zh','one year',9900,'Year','[{"months":12}]',1,10,1000,50,5,2,1,'','',0,
   1,2,30,1,1,1,0,NULL,NULL);
INSERT INTO payment VALUES
  (80,'Stripe','stripe','s.png','pay.example.com','{"key":"sk_test"}','cards',1,3,30,1,
   'paytok');
)sql";
}

}  // namespace mig::test
