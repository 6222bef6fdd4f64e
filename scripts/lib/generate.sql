-- The one generator of source data: the demo's, the tests' and the benchmark's. Generated on
-- the server in a few INSERT ... SELECT statements over the Sequence engine, so that millions
-- of users cost no client round trips.
--
-- Before running it, on the same session, in a database that holds the twelve tables empty:
--     SET @gen_users = 3000, @gen_shape = 'varied';    -- or 'bench'
-- Users get the ids 1 to @gen_users (the benchmark's scale N is 20,000 * N users). Every value
-- derives from CRC32 of a salted id, so one count and shape always give the same data. Ids are
-- laid out per user (device k of user u is (u-1)*5+k), which leaves gaps, as a real table with
-- deletions has. Both shapes hold the catalogue (subscription plans, payment methods, system
-- settings) and a few rows that must not make anyone a paying user (completed orders of user
-- 0, of NULL and of an unknown id, a purchase of user 0, log entries about nobody).
--
-- Shape 'varied', every case that the migration tells apart, per user:
--   about half pay: most by a completed order (status 3), some by in-app purchase only, some
--     by both; unpaid users may still have orders of the other statuses
--   devices: 5% none, 50% one, the rest two to five; most devices have a login method of kind
--     "device" with the device's identifier, some share one identifier between two devices
--   login methods "email" and "mobile" besides, and "Device" in another letter case; a few of
--     every kind soft-deleted
--   subscriptions, in-app purchase rows (some revoked) and system log entries about the user
--   3% of the users soft-deleted, paid ones included; NULLs and zero dates here and there
--
-- Shape 'bench', a realistic volume of regular rows. Per user of even id, a paying user:
--   pays by a completed order (80 %), by in-app purchase only (10 %) or both (10 %)
--   devices: 30 % one, 45 % two, 15 % three, 7 % four, 3 % five (2.08 on average)
--   login methods: two of kind "device", naming the identifiers of device slots 1 and 2 (for a
--     user with one device the second names a device that is gone), and one "email" or
--     "mobile"; 3 % of the email and mobile ones soft-deleted
--   3 orders of mixed status (the first completed unless the user pays in-app only)
--   1 or 2 subscriptions; 1 or 2 in-app purchase rows when paying that way
--   4 system log entries of about 200 bytes
-- Per user of odd id, not paying: devices as above, one "device" login method and one "email"
-- or "mobile", an order that is not completed (60 %), a trial subscription (20 %), 2 log
-- entries. 1 % of all users soft-deleted (a paying one still counts as paying). The
-- catalogue: 20 subscription plans, 5 payment methods, 200 system settings.
--
-- What the generator made is left in two temporary tables of the session: gen_profile (u, pay,
-- devs, orders, deleted, born), one row per user, pay > 0 for a paying one; and
-- generated_counts (what, n): the users, the paying users (a soft-deleted one included), the
-- live paying users, the paying users with a device, the devices that a run splits off, and
-- the rows of the paying users per member table (live login methods only). Tests compare a
-- migration with these instead of restating which users pay. Statements are separated by a
-- semicolon at a line end, and no comment holds one.

SET @bench = @gen_shape = 'bench';
SET @order_slots = IF(@bench, 3, 4), @auth_slots = IF(@bench, 3, 8), @log_slots = IF(@bench, 4, 3);

-- pay: 0 unpaid, 1 completed order, 2 in-app purchase only, 3 both. orders: how many.
-- born: the sign-up time, between 08:00 and 20:00 so that no time falls into a
-- daylight-saving gap of whatever zone the tool runs in.
CREATE TEMPORARY TABLE gen_profile (
  u BIGINT NOT NULL PRIMARY KEY,
  pay TINYINT NOT NULL,
  devs TINYINT NOT NULL,
  orders TINYINT NOT NULL,
  deleted TINYINT NOT NULL,
  born DATETIME(3) NOT NULL
) ENGINE=InnoDB;

INSERT INTO gen_profile (u, pay, devs, orders, deleted, born)
SELECT s.u, s.pay, s.devs,
  IF(@bench, IF(s.pay > 0, 3, CRC32(CONCAT('unpaidorder', s.u)) % 10 < 6),
     IF(s.pay IN (1, 3), 1, 0) + s.a DIV 100 % 4),
  s.b DIV 100 % 100 < IF(@bench, 1, 3),
  s.born
FROM (SELECT t.*,
        IF(@bench,
           CASE WHEN t.u % 2 = 1 THEN 0 WHEN t.a % 100 < 10 THEN 2 WHEN t.a % 100 < 20 THEN 3
                ELSE 1 END,
           CASE WHEN t.a % 100 < 40 THEN 1 WHEN t.a % 100 < 45 THEN 2 WHEN t.a % 100 < 50 THEN 3
                ELSE 0 END) AS pay,
        IF(@bench,
           CASE WHEN t.b % 100 < 30 THEN 1 WHEN t.b % 100 < 75 THEN 2 WHEN t.b % 100 < 90 THEN 3
                WHEN t.b % 100 < 97 THEN 4 ELSE 5 END,
           CASE WHEN t.b % 100 < 5 THEN 0 WHEN t.b % 100 < 55 THEN 1 WHEN t.b % 100 < 75 THEN 2
                WHEN t.b % 100 < 88 THEN 3 WHEN t.b % 100 < 95 THEN 4 ELSE 5 END) AS devs,
        '2022-06-01 08:00:00' + INTERVAL t.b DIV 10000 % 600 DAY
          + INTERVAL t.a DIV 10000 % 43200 SECOND + INTERVAL t.a % 1000 * 1000 MICROSECOND AS born
      FROM (SELECT seq AS u, CRC32(CONCAT('pay', seq)) AS a, CRC32(CONCAT('dev', seq)) AS b
            FROM seq_1_to_1000000000 WHERE seq <= @gen_users) t) s;

INSERT INTO `user` (id, password, algo, salt, avatar, balance, refer_code, referer_id,
  commission, referral_percentage, only_first_purchase, gift_amount, enable, is_admin,
  enable_balance_notify, enable_login_notify, enable_subscribe_notify, enable_trade_notify,
  last_login_time, member_status, remark, created_at, updated_at, deleted_at)
SELECT p.u,
  IF(@bench, CONCAT('$2a$10$', LEFT(TO_BASE64(UNHEX(SHA2(CONCAT('pw', p.u), 256))), 53)),
     MD5(CONCAT('password', p.u))),
  IF(@bench OR p.h % 10 < 8, 'bcrypt', 'default'),
  IF(@bench, LEFT(MD5(CONCAT('salt', p.u)), 16),
     IF(p.h % 10 < 8, '', LEFT(MD5(CONCAT('salt', p.u)), 8))),
  IF(@bench, IF(p.h % 3 = 0, '', CONCAT('https://cdn.example.com/avatar/', p.u, '.png')),
     CASE p.h % 7 WHEN 0 THEN NULL WHEN 1 THEN ''
          ELSE CONCAT('https://cdn.example.com/a/', p.u, '.png') END),
  IF(p.pay > 0, p.h % 5000, 0),
  UPPER(LEFT(MD5(CONCAT('refer', p.u)), 8)),
  IF(p.u > 10 AND p.h % 10 = 0, p.u DIV 2, 0),
  IF(p.h % 10 = 0, p.h % 900, 0),
  IF(p.h % 20 = 0, 10, 0),
  IF(@bench, p.h DIV 10 % 2, CASE p.h DIV 10 % 3 WHEN 0 THEN NULL WHEN 1 THEN 0 ELSE 1 END),
  IF(p.h % 25 = 0, 500, 0),
  IF(@bench, p.h DIV 100 % 50 <> 0,
     CASE p.h DIV 100 % 50 WHEN 0 THEN 0 WHEN 1 THEN NULL ELSE 1 END),
  IF(@bench, 0, p.u = 1),
  IF(@bench, p.h DIV 1000 % 2, CASE p.h DIV 1000 % 3 WHEN 0 THEN NULL WHEN 1 THEN 0 ELSE 1 END),
  IF(@bench, p.h DIV 2000 % 2, CASE p.h DIV 3000 % 3 WHEN 0 THEN NULL WHEN 1 THEN 0 ELSE 1 END),
  IF(@bench, p.h DIV 4000 % 2, p.h DIV 9000 % 2),
  IF(@bench, p.h DIV 8000 % 2, p.h DIV 18000 % 2),
  IF(@bench, IF(p.h DIV 16000 % 10 = 0, NULL, p.born + INTERVAL p.h % 200 DAY),
     CASE WHEN p.h DIV 36000 % 100 < 20 THEN NULL
          WHEN p.h DIV 36000 % 100 = 20 THEN '0000-00-00 00:00:00'
          ELSE p.born + INTERVAL p.h % 200 DAY END),
  p.h DIV 72 % 3,
  IF(@bench, IF(p.h DIV 7 % 5 = 0, CONCAT('source user ', p.u), ''),
     CASE p.h DIV 7 % 9 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'VIP 客户 🎉'
          WHEN 3 THEN CONCAT('O''Brien said "hi"', CHAR(9), 'twice', CHAR(10), 'a\\b')
          ELSE CONCAT('source user ', p.u) END),
  IF(NOT @bench AND p.h % 97 = 0, '0000-00-00 00:00:00', p.born),
  IF(NOT @bench AND p.h % 89 = 0, NULL, p.born + INTERVAL p.h % 90 DAY),
  IF(p.deleted, p.born + INTERVAL 30 DAY, NULL)
FROM (SELECT gp.*, CRC32(CONCAT('user', gp.u)) AS h FROM gen_profile gp) p;

-- Device k of user u. Varied: device 3 of every 13th user repeats device 2's identifier,
-- device 2 of every 17th user repeats device 1's: the cases where one "device" login method
-- matches two devices.
INSERT INTO user_device (id, ip, user_id, user_agent, identifier, short_code, online, enabled,
  created_at, updated_at)
SELECT (d.u - 1) * 5 + d.k,
  IF(NOT @bench AND d.h % 20 = 0, NULL, CONCAT('10.', d.u % 250, '.', d.k, '.', d.h % 250)),
  d.u,
  IF(@bench,
     ELT(1 + d.h DIV 20 % 4,
         'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15',
         'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0',
         'ClashX/1.118 (macOS 14.4)', 'okhttp/4.12.0'),
     ELT(1 + d.h DIV 20 % 5,
         'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15',
         'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0',
         'ClashX/1.118 (macOS 14.4)', NULL, 'okhttp/4.12.0')),
  UPPER(MD5(CONCAT('device-', d.u, '-', d.ik))),
  UPPER(LEFT(MD5(CONCAT('short-', d.u, '-', d.k)), 6)),
  IF(@bench, d.h DIV 100 % 2, CASE d.h DIV 100 % 3 WHEN 0 THEN NULL WHEN 1 THEN 0 ELSE 1 END),
  IF(@bench, d.h DIV 300 % 10 <> 0,
     CASE d.h DIV 300 % 10 WHEN 0 THEN 0 WHEN 1 THEN NULL ELSE 1 END),
  IF(NOT @bench AND d.h % 101 = 0, '0000-00-00 00:00:00', d.born + INTERVAL (d.k - 1) * 17 DAY),
  IF(NOT @bench AND d.h % 53 = 0, NULL, d.born + INTERVAL (d.k - 1) * 17 + 3 DAY)
FROM (SELECT p.u, p.born, k.seq AS k,
        CASE WHEN @bench THEN k.seq WHEN p.u % 13 = 0 AND k.seq = 3 THEN 2
             WHEN p.u % 17 = 0 AND k.seq = 2 THEN 1 ELSE k.seq END AS ik,
        CRC32(CONCAT('device', p.u, '-', k.seq)) AS h
      FROM gen_profile p JOIN seq_1_to_5 k ON k.seq <= p.devs) d;

-- Login methods, slot by slot. Varied: 1-5 "device" (one per distinct device identifier, 90%
-- of them), 6 "email", 7 "mobile", 8 a "Device" in other letter case, which is no device
-- login. Bench: 1 and 2 "device" (2 for paying users only), 3 "email" or "mobile".
INSERT INTO user_auth_methods (id, user_id, auth_type, auth_identifier, verified, created_at,
  updated_at, deleted_at)
SELECT (a.u - 1) * @auth_slots + a.slot,
  a.u,
  IF(@bench, CASE WHEN a.slot <= 2 THEN 'device' WHEN a.h % 3 = 0 THEN 'mobile' ELSE 'email' END,
     CASE WHEN a.slot <= 5 THEN 'device' WHEN a.slot = 6 THEN 'email'
          WHEN a.slot = 7 THEN 'mobile' ELSE 'Device' END),
  IF(@bench,
     CASE WHEN a.slot <= 2 THEN UPPER(MD5(CONCAT('device-', a.u, '-', a.slot)))
          WHEN a.h % 3 = 0 THEN CONCAT('+86 13', LPAD(a.u % 1000000000, 9, '0'))
          ELSE CONCAT('user', a.u, '@example.com') END,
     CASE WHEN a.slot <= 5 THEN UPPER(MD5(CONCAT('device-', a.u, '-', a.slot)))
          WHEN a.slot = 6 THEN CONCAT('user', a.u, '@example.com')
          WHEN a.slot = 7 THEN CONCAT('+86 13', LPAD(a.u % 1000000000, 9, '0'))
          ELSE UPPER(MD5(CONCAT('device-', a.u, '-', 2))) END),
  IF(@bench, a.h DIV 10 % 2, CASE a.h DIV 10 % 4 WHEN 0 THEN NULL WHEN 1 THEN 0 ELSE 1 END),
  IF(NOT @bench AND a.h % 103 = 0, '0000-00-00 00:00:00', a.born + INTERVAL a.slot DAY),
  a.born + INTERVAL a.slot + 1 DAY,
  IF((NOT @bench OR a.slot = 3) AND a.h DIV 1000 % 100 < IF(@bench, 3, 4),
     a.born + INTERVAL 60 DAY, NULL)
FROM (SELECT p.u, p.born, p.pay, s.seq AS slot, CRC32(CONCAT('auth', p.u, '-', s.seq)) AS h,
        p.devs
      FROM gen_profile p JOIN seq_1_to_8 s) a
WHERE IF(@bench, a.slot = 1 OR a.slot = 3 OR (a.slot = 2 AND a.pay > 0),
         (a.slot <= a.devs AND a.h % 10 <> 0
          AND NOT (a.u % 13 = 0 AND a.slot = 3) AND NOT (a.u % 17 = 0 AND a.slot = 2))
         OR (a.slot = 6 AND a.h DIV 100 % 100 < 65)
         OR (a.slot = 7 AND a.h DIV 100 % 100 < 30)
         OR (a.slot = 8 AND a.u % 29 = 0 AND a.devs >= 2));

-- Orders: a paying user's first order is completed unless he pays in-app only; the other
-- orders, and every order of a user who does not pay that way, are pending (1), paid but
-- unconfirmed (2), cancelled (4) or refunded (5), with completed ones among a paying user's.
INSERT INTO `order` (id, parent_id, user_id, subscription_user_id, order_no, type, quantity,
  price, amount, gift_amount, discount, coupon, coupon_discount, commission, payment_id, method,
  fee_amount, trade_no, status, subscribe_id, subscribe_token, app_account_token, is_new,
  created_at, updated_at)
SELECT (o.u - 1) * @order_slots + o.k,
  IF(o.k > 1 AND o.h % 10 = 0, (o.u - 1) * @order_slots + 1, 0),
  o.u,
  IF(NOT @bench AND o.h % 7 = 0, 0, o.u),
  CONCAT(DATE_FORMAT(o.placed, '%Y%m%d%H%i%s'), LPAD((o.u - 1) * @order_slots + o.k, 10, '0')),
  1 + o.h DIV 10 % 4,
  ELT(1 + o.h DIV 40 % 3, 1, 3, 12),
  ELT(1 + o.h DIV 120 % 3, 1500, 4000, 14400),
  ELT(1 + o.h DIV 120 % 3, 1500, 4000, 14400) - IF(o.h % 5 = 0, 200, 0),
  0,
  IF(o.h % 5 = 0, 200, 0),
  CASE WHEN o.h DIV 360 % 6 = 0 THEN 'WELCOME' WHEN NOT @bench AND o.h DIV 360 % 6 = 1 THEN NULL
       ELSE '' END,
  IF(o.h DIV 360 % 6 = 0, 200, 0),
  IF(o.h % 11 = 0, 150, 0),
  o.pm,
  ELT(o.pm, 'balance', 'alipay', 'stripe', 'apple_iap', 'paypal'),
  IF(o.pm = 3, 45, 0),
  IF(o.st IN (1, 4), IF(@bench, '', NULL), UPPER(MD5(CONCAT('trade', o.u, '-', o.k)))),
  o.st,
  1 + o.h DIV 2000 % IF(@bench, 20, 6),
  MD5(CONCAT('token', o.u)),
  IF(o.pm = 4, INSERT(INSERT(INSERT(INSERT(MD5(CONCAT('acct', o.u)), 21, 0, '-'), 17, 0, '-'),
                            13, 0, '-'), 9, 0, '-'), NULL),
  IF(@bench, o.k = 1, CASE o.h DIV 9000 % 3 WHEN 0 THEN NULL WHEN 1 THEN 0 ELSE 1 END),
  IF(NOT @bench AND o.h % 107 = 0, '0000-00-00 00:00:00', o.placed),
  o.placed + INTERVAL 10 MINUTE
FROM (SELECT i.*, 1 + i.h DIV 4000 % IF(@bench, 5, 4) AS pm,
        i.born + INTERVAL i.k * 29 DAY AS placed,
        CASE WHEN i.k = 1 AND i.pay IN (1, 3) THEN 3
             WHEN i.pay IN (1, 3) THEN 1 + i.h DIV 100000 % 5
             ELSE ELT(1 + i.h DIV 100000 % 4, 1, 2, 4, 5) END AS st
      FROM (SELECT p.u, p.born, p.pay, k.seq AS k, CRC32(CONCAT('order', p.u, '-', k.seq)) AS h
            FROM gen_profile p JOIN seq_1_to_4 k ON k.seq <= p.orders) i) o;

-- In-app purchases: one or two per user who pays that way, a renewal chain under one original
-- transaction id; some revoked, some (varied) without a purchase time.
INSERT INTO apple_iap_transactions (id, user_id, original_transaction_id, transaction_id,
  product_id, purchase_at, revocation_at, jws_hash, created_at, updated_at)
SELECT (t.u - 1) * 2 + t.k,
  t.u,
  CONCAT('2000000', LPAD(t.u, 9, '0')),
  CONCAT('2000000', LPAD(t.u, 9, '0'), t.k),
  IF(t.h % 3 = 0, 'com.example.vpn.yearly', 'com.example.vpn.monthly'),
  IF(NOT @bench AND t.h % 31 = 0, NULL, t.born + INTERVAL t.k * 30 DAY),
  IF(t.h DIV 10 % 10 = 0, t.born + INTERVAL t.k * 30 + 5 DAY, NULL),
  SHA2(CONCAT('jws', t.u, '-', t.k), 256),
  IF(NOT @bench AND t.h % 109 = 0, '0000-00-00 00:00:00', t.born + INTERVAL t.k * 30 DAY),
  t.born + INTERVAL t.k * 30 DAY + INTERVAL 1 HOUR
FROM (SELECT p.u, p.born, k.seq AS k, CRC32(CONCAT('iap', p.u, '-', k.seq)) AS h,
        CRC32(CONCAT('iapcount', p.u)) AS c
      FROM gen_profile p JOIN seq_1_to_2 k WHERE p.pay IN (2, 3)) t
WHERE t.k = 1 OR t.c % 2 = 0;

-- Subscriptions: one or two per paying user (the second expired), a trial for a fifth of the
-- others. Times are Unix milliseconds.
INSERT INTO user_subscribe (id, user_id, order_id, subscribe_id, start_time, expire_time,
  finished_at, traffic, download, upload, token, uuid, status, note, created_at, updated_at)
SELECT (s.u - 1) * 2 + s.k,
  s.u,
  IF(s.k = 1 AND s.pay IN (1, 3), (s.u - 1) * @order_slots + 1, 0),
  1 + s.h % IF(@bench, 20, 6),
  s.start_ms,
  s.start_ms + IF(s.pay > 0, 30, 3) * 86400000,
  CASE WHEN s.k = 2 THEN s.start_ms + 30 * 86400000 WHEN @bench OR s.h DIV 10 % 5 = 0 THEN 0
       ELSE NULL END,
  IF(s.pay > 0, 107374182400, 1073741824),
  s.h % 1000 * 10485760,
  s.h DIV 1000 % 1000 * 1048576,
  MD5(CONCAT('subtoken', s.u, '-', s.k)),
  INSERT(INSERT(INSERT(INSERT(MD5(CONCAT('subuuid', s.u, '-', s.k)), 21, 0, '-'), 17, 0, '-'),
         13, 0, '-'), 9, 0, '-'),
  IF(s.k = 2, 3, 1),
  IF(@bench, IF(s.pay > 0, '', 'trial'),
     CASE s.h DIV 100 % 4 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN '老用户续费'
          ELSE 'trial' END),
  IF(NOT @bench AND s.h % 113 = 0, '0000-00-00 00:00:00', s.born + INTERVAL 1 DAY),
  IF(NOT @bench AND s.h % 59 = 0, NULL, s.born + INTERVAL 2 DAY)
FROM (SELECT p.u, p.pay, p.born, k.seq AS k, CRC32(CONCAT('sub', p.u, '-', k.seq)) AS h,
        CRC32(CONCAT('subcount', p.u)) AS c,
        TIMESTAMPDIFF(SECOND, '1970-01-01', p.born + INTERVAL k.seq * 30 DAY) * 1000 AS start_ms
      FROM gen_profile p JOIN seq_1_to_2 k) s
WHERE (s.pay > 0 AND (s.k = 1 OR s.c % IF(@bench, 2, 3) = 0))
   OR (s.pay = 0 AND s.k = 1 AND s.c % 5 = 0);

-- System log entries about the user: varied, none to three each of several types; bench,
-- four for a paying user and two for the others, each with about 200 bytes of content.
INSERT INTO system_logs (id, type, date, object_id, content, created_at)
SELECT (l.u - 1) * @log_slots + l.k,
  l.type,
  DATE_FORMAT(l.born + INTERVAL l.k * 11 DAY, '%Y-%m-%d'),
  l.u,
  IF(@bench,
     CONCAT('{"type":', l.type, ',"user_id":', l.u, ',"ip":"10.', l.u % 250, '.', l.k, '.',
            l.h % 250, '","ua":"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X)",',
            '"trace":"', MD5(CONCAT('trace', l.u, '-', l.k)), '","ok":', l.h DIV 7 % 2 = 0,
            ',"at":"', DATE_FORMAT(l.born + INTERVAL l.k * 11 DAY, '%Y-%m-%dT%H:%i:%s'), '"}'),
     CASE l.type
       WHEN 1 THEN CONCAT('{"method":"email","login_ip":"10.0.', l.u % 250, '.1","success":true}')
       WHEN 2 THEN CONCAT('{"type":"register","auth":"device","refer_code":""}')
       WHEN 3 THEN CONCAT('{"subscribe_id":', 1 + l.h % 6, ',"action":"renew"}')
       WHEN 4 THEN CONCAT('{"amount":', l.h % 5000, ',"balance":', l.h % 9000, '}')
       ELSE NULL END),
  IF(NOT @bench AND l.h % 127 = 0, '0000-00-00 00:00:00', l.born + INTERVAL l.k * 11 DAY)
FROM (SELECT p.u, p.pay, p.born, k.seq AS k, CRC32(CONCAT('log', p.u, '-', k.seq)) AS h,
        1 + CRC32(CONCAT('logtype', p.u, '-', k.seq)) % 5 AS type,
        CRC32(CONCAT('logcount', p.u)) % 4 AS n
      FROM gen_profile p JOIN seq_1_to_4 k) l
WHERE l.k <= IF(@bench, IF(l.pay > 0, 4, 2), l.n);

-- Rows that name no paying user: completed orders of user 0, of no user and of an id without
-- a user row, a purchase of user 0, and log entries about nobody (object_id 0).
INSERT INTO `order` (id, parent_id, user_id, subscription_user_id, order_no, type, quantity,
  price, amount, gift_amount, discount, coupon, coupon_discount, commission, payment_id, method,
  fee_amount, trade_no, status, subscribe_id, subscribe_token, app_account_token, is_new,
  created_at, updated_at)
SELECT @gen_users * @order_slots + k.seq, 0, ELT(k.seq, 0, NULL, @gen_users + 1000), 0,
  CONCAT('ORPHAN', k.seq), 1, 1, 1500, 1500, 0, 0, '', 0, 0, 2, 'alipay', 0,
  CONCAT('T-ORPHAN-', k.seq), 3, 1, '', NULL, 1, '2023-03-01 09:00:00', '2023-03-01 09:00:00'
FROM seq_1_to_3 k;

INSERT INTO apple_iap_transactions (id, user_id, original_transaction_id, transaction_id,
  product_id, purchase_at, revocation_at, jws_hash, created_at, updated_at)
VALUES (@gen_users * 2 + 1, 0, '1999999', '1999999', 'com.example.vpn.monthly',
  '2023-03-02 10:00:00', NULL, '', '2023-03-02 10:00:00', '2023-03-02 10:00:00');

INSERT INTO system_logs (id, type, date, object_id, content, created_at)
SELECT @gen_users * @log_slots + k.seq, 6, '2023-03-03', 0, '{"job":"cleanup"}',
  '2023-03-03 12:00:00'
FROM seq_1_to_5 k;

-- The catalogue, copied whole by the migration: varied, a few hand-written rows with NULLs,
-- quotes and zero dates; bench, rows made from a sequence.
INSERT INTO subscribe (id, name, language, description, unit_price, unit_time, discount,
  replacement, inventory, traffic, speed_limit, device_limit, quota, new_user_only, nodes,
  node_tags, `show`, sell, sort, deduction_ratio, allow_deduction, reset_cycle, renewal_reset,
  show_original_price, created_at, updated_at)
WITH v (id, name, language, description, unit_price, unit_time, discount, replacement,
  inventory, traffic, speed_limit, device_limit, quota, new_user_only, nodes, node_tags, `show`,
  sell, sort, deduction_ratio, allow_deduction, reset_cycle, renewal_reset, show_original_price,
  created_at, updated_at) AS (VALUES
  (1, '基础版', 'zh-CN', '适合日常浏览', 1500, 'Month', '[{"quantity":3,"discount":95}]',
   0, -1, 100, 0, 3, 0, 0, '1,2,3', 'hk,jp', 1, 1, 1, 0, 1, 1, 1, 1,
   '2022-05-01 10:00:00', '2023-01-01 10:00:00'),
  (2, 'Standard', 'en', 'Streaming "HD" & more', 4000, 'Quarter', '',
   0, -1, 300, 0, 5, 0, 0, '1,2,3,4', 'us', 1, 1, 2, 0, 1, 1, 0, 0,
   '2022-05-01 10:00:00', '2023-01-01 10:00:00'),
  (3, '年付专享', 'zh-CN', NULL, 14400, 'Year', '[{"quantity":1,"discount":80}]',
   1, 500, 1200, 100, 8, 0, 0, '', '', 1, 1, 3, 50, 1, 2, NULL, 1,
   '2022-05-01 10:00:00', '2023-02-01 10:00:00'),
  (4, 'Trial', 'en', 'Three days free', 0, 'Day', NULL,
   0, -1, 1, 10, 1, 1, 1, '1', '', 0, 0, 9, 0, 0, 0, 0, NULL,
   '0000-00-00 00:00:00', NULL),
  (5, '旧版套餐 (停售)', 'zh-CN', '已下架', 1000, 'Month', '',
   0, 0, 50, 0, 2, 0, 0, '1', 'legacy', NULL, 0, 10, 0, 0, 0, 0, 0,
   '2021-01-01 10:00:00', '2021-06-01 10:00:00'),
  (6, 'Family', 'en', 'Up to three members', 6000, 'Month', '[]',
   0, -1, 500, 0, 10, 0, 0, '1,2,3,4,5', 'hk,jp,us', 1, NULL, 4, 0, 1, 1, 1, 1,
   '2023-06-01 10:00:00', '2023-06-01 10:00:00')) SELECT * FROM v WHERE NOT @bench
UNION ALL
SELECT k.seq,
  CONCAT(ELT(1 + k.seq % 4, '基础版 ', 'Standard ', '年付专享 ', 'Family '), k.seq),
  IF(k.seq % 2 = 0, 'zh-CN', 'en'),
  CONCAT('Plan ', k.seq, ': ', REPEAT('fast, private and stable. ', 1 + k.seq % 5)),
  ELT(1 + k.seq % 4, 1500, 4000, 14400, 6000),
  ELT(1 + k.seq % 4, 'Month', 'Quarter', 'Year', 'Month'),
  '[{"quantity":3,"discount":95},{"quantity":12,"discount":80}]',
  0, -1, 100 * k.seq, 0, 1 + k.seq % 10, 0, k.seq = 20, '1,2,3,4,5', 'hk,jp,us',
  k.seq % 7 <> 0, k.seq % 9 <> 0, k.seq, 0, 1, k.seq % 3, 1, 1,
  '2022-05-01 10:00:00' + INTERVAL k.seq DAY, '2023-01-01 10:00:00' + INTERVAL k.seq DAY
FROM seq_1_to_20 k WHERE @bench;

INSERT INTO payment (id, name, platform, icon, domain, config, description, fee_mode,
  fee_percent, fee_amount, enable, token)
WITH v (id, name, platform, icon, domain, config, description, fee_mode, fee_percent,
  fee_amount, enable, token) AS (VALUES
  (1, '余额支付', 'balance', '', '', '{}', '使用账户余额', 0, 0, 0, 1, ''),
  (2, '支付宝', 'alipay_f2f', 'https://cdn.example.com/alipay.svg', 'pay.example.com',
   '{"app_id":"2021000000000000","sandbox":false}', NULL, 1, 100, 0, 1, 'a1b2c3'),
  (3, 'Stripe', 'stripe', NULL, 'pay.example.com', '{"public_key":"pk_test_x","webhook":"whsec_x"}',
   'Cards', 2, 290, 30, 1, 'd4e5f6'),
  (4, 'Apple IAP', 'apple_iap', '', NULL, '{"bundle_id":"com.example.vpn"}', '', 0, 0, 0, NULL,
   '')) SELECT * FROM v WHERE NOT @bench
UNION ALL
SELECT k.seq,
  ELT(k.seq, '余额支付', '支付宝', 'Stripe', 'Apple IAP', 'PayPal'),
  ELT(k.seq, 'balance', 'alipay_f2f', 'stripe', 'apple_iap', 'paypal'),
  CONCAT('https://cdn.example.com/pay/', k.seq, '.svg'),
  'pay.example.com',
  CONCAT('{"app_id":"', MD5(CONCAT('app', k.seq)), '","sandbox":false}'),
  CONCAT('Payment method ', k.seq),
  k.seq % 3, 100 * (k.seq % 3), 30 * (k.seq % 2), 1, LEFT(MD5(CONCAT('paytoken', k.seq)), 12)
FROM seq_1_to_5 k WHERE @bench;

INSERT INTO `system` (id, category, `key`, value, type, `desc`, created_at, updated_at)
WITH v (id, category, `key`, `value`, `type`, `desc`, created_at, updated_at) AS (VALUES
  (1, 'site', 'SiteName', 'Example VPN', 'string', '站点名称', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (2, 'site', 'SiteLogo', 'https://cdn.example.com/logo.png', 'string', NULL, '2022-05-01 10:00:00', NULL),
  (3, 'site', 'Host', 'www.example.com', 'string', 'Main host', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (4, 'register', 'StopRegister', 'false', 'bool', '关闭注册', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (5, 'register', 'TrialSubscribe', '4', 'int', 'Plan given as a trial', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (6, 'register', 'EnableIpRegisterLimit', 'true', 'bool', '', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (7, 'invite', 'ReferralPercentage', '10', 'int', '返佣比例 %', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (8, 'invite', 'OnlyFirstPurchase', 'true', 'bool', NULL, '0000-00-00 00:00:00', '0000-00-00 00:00:00'),
  (9, 'subscribe', 'SubscribePath', '/api/subscribe', 'string', 'Path of the subscription link', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (10, 'currency', 'CurrencyUnit', 'CNY', 'string', '货币单位', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (11, 'verify', 'TurnstileSecret', '', 'string', '', '2022-05-01 10:00:00', '2022-05-01 10:00:00'),
  (12, 'tos', 'TosContent', CONCAT('第一条', CHAR(10), 'Use it "fairly"; don''t abuse.'), 'string', 'Terms', '2022-05-01 10:00:00', '2023-01-01 10:00:00')) SELECT * FROM v WHERE NOT @bench
UNION ALL
SELECT k.seq,
  ELT(1 + k.seq % 6, 'site', 'register', 'invite', 'subscribe', 'currency', 'verify'),
  CONCAT('Setting', k.seq),
  IF(k.seq % 4 = 0, 'true', CONCAT('value-', MD5(CONCAT('setting', k.seq)))),
  IF(k.seq % 4 = 0, 'bool', 'string'),
  CONCAT('设置 ', k.seq),
  '2022-05-01 10:00:00',
  '2022-05-01 10:00:00' + INTERVAL k.seq HOUR
FROM seq_1_to_200 k WHERE @bench;

-- What a migration of this source must give, as the generator meant it.
CREATE TEMPORARY TABLE generated_counts (
  what VARCHAR(64) NOT NULL PRIMARY KEY,
  n BIGINT NOT NULL
);

INSERT INTO generated_counts (what, n)
SELECT 'users', COUNT(*) FROM gen_profile
UNION ALL SELECT 'paying users', COUNT(*) FROM gen_profile WHERE pay > 0
UNION ALL SELECT 'live paying users', COUNT(*) FROM gen_profile WHERE pay > 0 AND NOT deleted
UNION ALL SELECT 'paying users with a device', COUNT(*) FROM gen_profile WHERE pay > 0 AND devs > 0
UNION ALL SELECT 'splits', COALESCE(SUM(devs - 1), 0) FROM gen_profile WHERE pay > 0 AND devs > 1
UNION ALL SELECT 'paying user_auth_methods', COUNT(*) FROM user_auth_methods a
  JOIN gen_profile p ON p.u = a.user_id WHERE p.pay > 0 AND a.deleted_at IS NULL
UNION ALL SELECT 'paying user_device', COUNT(*) FROM user_device d
  JOIN gen_profile p ON p.u = d.user_id WHERE p.pay > 0
UNION ALL SELECT 'paying order', COUNT(*) FROM `order` o
  JOIN gen_profile p ON p.u = o.user_id WHERE p.pay > 0
UNION ALL SELECT 'paying user_subscribe', COUNT(*) FROM user_subscribe s
  JOIN gen_profile p ON p.u = s.user_id WHERE p.pay > 0
UNION ALL SELECT 'paying apple_iap_transactions', COUNT(*) FROM apple_iap_transactions t
  JOIN gen_profile p ON p.u = t.user_id WHERE p.pay > 0
UNION ALL SELECT 'paying system_logs', COUNT(*) FROM system_logs l
  JOIN gen_profile p ON p.u = l.object_id WHERE p.pay > 0;
