-- The benchmark's source database, generated on the server in a few INSERT ... SELECT
-- statements over the Sequence engine, so that a million users cost no client round trips.
--
-- Before running it, on the same session, in a database that holds the twelve tables empty:
--     SET @bench_scale = 10
-- Scale 1 is 20,000 users (ids 1 to 20,000); scale N has N times as many and the same shape.
-- Every value derives from CRC32 of a salted id, so one scale always gives the same data.
--
-- Per user of even id, a paying user (half of all users, 10,000 at scale 1):
--   pays by a completed order (80 %), by in-app purchase only (10 %) or both (10 %)
--   devices: 30 % one, 45 % two, 15 % three, 7 % four, 3 % five (2.08 on average)
--   login methods: two of kind "device", naming the identifiers of device slots 1 and 2 (for a
--     user with one device the second names a device that is gone), and one "email" or
--     "mobile"; 3 % of the email and mobile ones soft-deleted
--   3 orders of mixed status (the first completed unless the user pays in-app only)
--   1 or 2 subscriptions; 1 or 2 in-app purchase rows when paying that way
--   4 system log entries of about 200 bytes
-- Per user of odd id, not paying: devices as above, one "device" login method and one "email"
-- or "mobile", an order that is not completed (60 %), a trial subscription (20 %), 2 log entries.
-- 1 % of all users soft-deleted (a paying one still counts as paying, and his rows but the
-- user row itself and his login methods are copied). The catalogue: 20 subscription plans,
-- 5 payment methods, 200 system settings. A few rows name no user (user_id 0 or NULL).
--
-- Ids are laid out per user (device k of user u is (u-1)*5+k), which leaves gaps, as a real
-- table with deletions has. Statements are separated by a semicolon at a line end, and no
-- comment holds one.

SET @bench_users = 20000 * @bench_scale;

CREATE TEMPORARY TABLE bench_profile (
  u BIGINT NOT NULL PRIMARY KEY,
  pay TINYINT NOT NULL,
  devs TINYINT NOT NULL,
  deleted TINYINT NOT NULL,
  born DATETIME(3) NOT NULL
) ENGINE=InnoDB;

-- pay: 0 unpaid, 1 completed order, 2 in-app purchase only, 3 both.
-- born: the sign-up time, between 08:00 and 20:00 so that no time falls into a
-- daylight-saving gap of whatever zone the tool runs in.
INSERT INTO bench_profile (u, pay, devs, deleted, born)
SELECT s.u,
  CASE WHEN s.u % 2 = 1 THEN 0 WHEN s.a % 100 < 10 THEN 2 WHEN s.a % 100 < 20 THEN 3 ELSE 1 END,
  CASE WHEN s.b % 100 < 30 THEN 1 WHEN s.b % 100 < 75 THEN 2 WHEN s.b % 100 < 90 THEN 3
       WHEN s.b % 100 < 97 THEN 4 ELSE 5 END,
  s.b DIV 100 % 100 < 1,
  '2022-06-01 08:00:00' + INTERVAL s.b DIV 10000 % 600 DAY
    + INTERVAL s.a DIV 10000 % 43200 SECOND + INTERVAL s.a % 1000 * 1000 MICROSECOND
FROM (SELECT seq AS u, CRC32(CONCAT('pay', seq)) AS a, CRC32(CONCAT('dev', seq)) AS b
      FROM seq_1_to_1000000000 WHERE seq <= @bench_users) s;

INSERT INTO `user` (id, password, algo, salt, avatar, balance, refer_code, referer_id,
  commission, referral_percentage, only_first_purchase, gift_amount, enable, is_admin,
  enable_balance_notify, enable_login_notify, enable_subscribe_notify, enable_trade_notify,
  last_login_time, member_status, remark, created_at, updated_at, deleted_at)
SELECT p.u,
  CONCAT('$2a$10$', LEFT(TO_BASE64(UNHEX(SHA2(CONCAT('pw', p.u), 256))), 53)),
  'bcrypt',
  LEFT(MD5(CONCAT('salt', p.u)), 16),
  IF(p.h % 3 = 0, '', CONCAT('https://cdn.example.com/avatar/', p.u, '.png')),
  IF(p.pay > 0, p.h % 5000, 0),
  UPPER(LEFT(MD5(CONCAT('refer', p.u)), 8)),
  IF(p.u > 10 AND p.h % 10 = 0, p.u DIV 2, 0),
  IF(p.h % 10 = 0, p.h % 900, 0),
  IF(p.h % 20 = 0, 10, 0),
  p.h DIV 10 % 2,
  IF(p.h % 25 = 0, 500, 0),
  p.h DIV 100 % 50 <> 0,
  0,
  p.h DIV 1000 % 2,
  p.h DIV 2000 % 2,
  p.h DIV 4000 % 2,
  p.h DIV 8000 % 2,
  IF(p.h DIV 16000 % 10 = 0, NULL, p.born + INTERVAL p.h % 200 DAY),
  p.h DIV 72 % 3,
  IF(p.h DIV 7 % 5 = 0, CONCAT('source user ', p.u), ''),
  p.born,
  p.born + INTERVAL p.h % 90 DAY,
  IF(p.deleted, p.born + INTERVAL 30 DAY, NULL)
FROM (SELECT bp.*, CRC32(CONCAT('user', bp.u)) AS h FROM bench_profile bp) p;

INSERT INTO user_device (id, ip, user_id, user_agent, identifier, short_code, online, enabled,
  created_at, updated_at)
SELECT (d.u - 1) * 5 + d.k,
  CONCAT('10.', d.u % 250, '.', d.k, '.', d.h % 250),
  d.u,
  ELT(1 + d.h DIV 20 % 4,
      'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15',
      'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/124.0',
      'ClashX/1.118 (macOS 14.4)', 'okhttp/4.12.0'),
  UPPER(MD5(CONCAT('device-', d.u, '-', d.k))),
  UPPER(LEFT(MD5(CONCAT('short-', d.u, '-', d.k)), 6)),
  d.h DIV 100 % 2,
  d.h DIV 300 % 10 <> 0,
  d.born + INTERVAL (d.k - 1) * 17 DAY,
  d.born + INTERVAL (d.k - 1) * 17 + 3 DAY
FROM (SELECT p.u, p.born, k.seq AS k, CRC32(CONCAT('device', p.u, '-', k.seq)) AS h
      FROM bench_profile p JOIN seq_1_to_5 k ON k.seq <= p.devs) d;

-- Login-method slots: 1 and 2 "device" (slot 2 for paying users only), 3 "email" or "mobile".
INSERT INTO user_auth_methods (id, user_id, auth_type, auth_identifier, verified, created_at,
  updated_at, deleted_at)
SELECT (a.u - 1) * 3 + a.slot,
  a.u,
  CASE WHEN a.slot <= 2 THEN 'device' WHEN a.h % 3 = 0 THEN 'mobile' ELSE 'email' END,
  CASE WHEN a.slot <= 2 THEN UPPER(MD5(CONCAT('device-', a.u, '-', a.slot)))
       WHEN a.h % 3 = 0 THEN CONCAT('+86 13', LPAD(a.u % 1000000000, 9, '0'))
       ELSE CONCAT('user', a.u, '@example.com') END,
  a.h DIV 10 % 2,
  a.born + INTERVAL a.slot DAY,
  a.born + INTERVAL a.slot + 1 DAY,
  IF(a.slot = 3 AND a.h DIV 1000 % 100 < 3, a.born + INTERVAL 60 DAY, NULL)
FROM (SELECT p.u, p.born, s.seq AS slot, CRC32(CONCAT('auth', p.u, '-', s.seq)) AS h
      FROM bench_profile p JOIN seq_1_to_3 s ON s.seq <> 2 OR p.pay > 0) a;

-- Orders: a paying user's first order is completed unless he pays in-app only; the other
-- orders, and every order of a user who does not pay that way, are pending (1), paid but
-- unconfirmed (2), cancelled (4) or refunded (5), with completed ones among a paying user's.
INSERT INTO `order` (id, parent_id, user_id, subscription_user_id, order_no, type, quantity,
  price, amount, gift_amount, discount, coupon, coupon_discount, commission, payment_id, method,
  fee_amount, trade_no, status, subscribe_id, subscribe_token, app_account_token, is_new,
  created_at, updated_at)
SELECT (o.u - 1) * 3 + o.k,
  IF(o.k > 1 AND o.h % 10 = 0, (o.u - 1) * 3 + 1, 0),
  o.u,
  o.u,
  CONCAT(DATE_FORMAT(o.placed, '%Y%m%d%H%i%s'), LPAD((o.u - 1) * 3 + o.k, 10, '0')),
  1 + o.h DIV 10 % 4,
  ELT(1 + o.h DIV 40 % 3, 1, 3, 12),
  ELT(1 + o.h DIV 120 % 3, 1500, 4000, 14400),
  ELT(1 + o.h DIV 120 % 3, 1500, 4000, 14400) - IF(o.h % 5 = 0, 200, 0),
  0,
  IF(o.h % 5 = 0, 200, 0),
  IF(o.h DIV 360 % 6 = 0, 'WELCOME', ''),
  IF(o.h DIV 360 % 6 = 0, 200, 0),
  IF(o.h % 11 = 0, 150, 0),
  o.pm,
  ELT(o.pm, 'balance', 'alipay', 'stripe', 'apple_iap', 'paypal'),
  IF(o.pm = 3, 45, 0),
  IF(o.st IN (1, 4), '', UPPER(MD5(CONCAT('trade', o.u, '-', o.k)))),
  o.st,
  1 + o.h DIV 2000 % 20,
  MD5(CONCAT('token', o.u)),
  IF(o.pm = 4, INSERT(INSERT(INSERT(INSERT(MD5(CONCAT('acct', o.u)), 21, 0, '-'), 17, 0, '-'),
                            13, 0, '-'), 9, 0, '-'), NULL),
  o.k = 1,
  o.placed,
  o.placed + INTERVAL 10 MINUTE
FROM (SELECT i.*, 1 + i.h DIV 4000 % 5 AS pm, i.born + INTERVAL i.k * 29 DAY AS placed,
        CASE WHEN i.k = 1 AND i.pay IN (1, 3) THEN 3
             WHEN i.pay IN (1, 3) THEN 1 + i.h DIV 100000 % 5
             ELSE ELT(1 + i.h DIV 100000 % 4, 1, 2, 4, 5) END AS st
      FROM (SELECT p.u, p.born, p.pay, k.seq AS k, CRC32(CONCAT('order', p.u, '-', k.seq)) AS h
            FROM bench_profile p JOIN seq_1_to_3 k
            WHERE p.pay > 0 OR (k.seq = 1 AND CRC32(CONCAT('unpaidorder', p.u)) % 10 < 6)) i) o;

-- In-app purchases: one or two per user who pays that way, a renewal chain under one original
-- transaction id; some revoked.
INSERT INTO apple_iap_transactions (id, user_id, original_transaction_id, transaction_id,
  product_id, purchase_at, revocation_at, jws_hash, created_at, updated_at)
SELECT (t.u - 1) * 2 + t.k,
  t.u,
  CONCAT('2000000', LPAD(t.u, 9, '0')),
  CONCAT('2000000', LPAD(t.u, 9, '0'), t.k),
  IF(t.h % 3 = 0, 'com.example.vpn.yearly', 'com.example.vpn.monthly'),
  t.born + INTERVAL t.k * 30 DAY,
  IF(t.h DIV 10 % 10 = 0, t.born + INTERVAL t.k * 30 + 5 DAY, NULL),
  SHA2(CONCAT('jws', t.u, '-', t.k), 256),
  t.born + INTERVAL t.k * 30 DAY,
  t.born + INTERVAL t.k * 30 DAY + INTERVAL 1 HOUR
FROM (SELECT p.u, p.born, k.seq AS k, CRC32(CONCAT('iap', p.u, '-', k.seq)) AS h,
        CRC32(CONCAT('iapcount', p.u)) AS c
      FROM bench_profile p JOIN seq_1_to_2 k WHERE p.pay IN (2, 3)) t
WHERE t.k = 1 OR t.c % 2 = 0;

-- Subscriptions: one or two per paying user (the second expired), a trial for a fifth of the
-- others. Times are Unix milliseconds.
INSERT INTO user_subscribe (id, user_id, order_id, subscribe_id, start_time, expire_time,
  finished_at, traffic, download, upload, token, uuid, status, note, created_at, updated_at)
SELECT (s.u - 1) * 2 + s.k,
  s.u,
  IF(s.k = 1 AND s.pay IN (1, 3), (s.u - 1) * 3 + 1, 0),
  1 + s.h % 20,
  s.start_ms,
  s.start_ms + IF(s.pay > 0, 30, 3) * 86400000,
  IF(s.k = 2, s.start_ms + 30 * 86400000, 0),
  IF(s.pay > 0, 107374182400, 1073741824),
  s.h % 1000 * 10485760,
  s.h DIV 1000 % 1000 * 1048576,
  MD5(CONCAT('subtoken', s.u, '-', s.k)),
  INSERT(INSERT(INSERT(INSERT(MD5(CONCAT('subuuid', s.u, '-', s.k)), 21, 0, '-'), 17, 0, '-'),
         13, 0, '-'), 9, 0, '-'),
  IF(s.k = 2, 3, 1),
  IF(s.pay > 0, '', 'trial'),
  s.born + INTERVAL 1 DAY,
  s.born + INTERVAL 2 DAY
FROM (SELECT p.u, p.pay, p.born, k.seq AS k, CRC32(CONCAT('sub', p.u, '-', k.seq)) AS h,
        CRC32(CONCAT('subcount', p.u)) AS c,
        TIMESTAMPDIFF(SECOND, '1970-01-01', p.born + INTERVAL k.seq * 30 DAY) * 1000 AS start_ms
      FROM bench_profile p JOIN seq_1_to_2 k) s
WHERE (s.pay > 0 AND (s.k = 1 OR s.c % 2 = 0)) OR (s.pay = 0 AND s.k = 1 AND s.c % 5 = 0);

-- System log entries about the user, four for a paying user and two for the others, each
-- with about 200 bytes of content.
INSERT INTO system_logs (id, type, date, object_id, content, created_at)
SELECT (l.u - 1) * 4 + l.k,
  l.type,
  DATE_FORMAT(l.born + INTERVAL l.k * 11 DAY, '%Y-%m-%d'),
  l.u,
  CONCAT('{"type":', l.type, ',"user_id":', l.u, ',"ip":"10.', l.u % 250, '.', l.k, '.',
         l.h % 250, '","ua":"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X)",',
         '"trace":"', MD5(CONCAT('trace', l.u, '-', l.k)), '","ok":', l.h DIV 7 % 2 = 0,
         ',"at":"', DATE_FORMAT(l.born + INTERVAL l.k * 11 DAY, '%Y-%m-%dT%H:%i:%s'), '"}'),
  l.born + INTERVAL l.k * 11 DAY
FROM (SELECT p.u, p.born, k.seq AS k, CRC32(CONCAT('log', p.u, '-', k.seq)) AS h,
        1 + CRC32(CONCAT('logtype', p.u, '-', k.seq)) % 5 AS type
      FROM bench_profile p JOIN seq_1_to_4 k ON k.seq <= IF(p.pay > 0, 4, 2)) l;

-- Rows that name no paying user: completed orders of user 0, of no user and of an id without
-- a user row, a purchase of user 0, and log entries about nobody (object_id 0).
INSERT INTO `order` (id, parent_id, user_id, subscription_user_id, order_no, type, quantity,
  price, amount, gift_amount, discount, coupon, coupon_discount, commission, payment_id, method,
  fee_amount, trade_no, status, subscribe_id, subscribe_token, app_account_token, is_new,
  created_at, updated_at)
SELECT @bench_users * 3 + k.seq, 0, ELT(k.seq, 0, NULL, @bench_users + 1000), 0,
  CONCAT('ORPHAN', k.seq), 1, 1, 1500, 1500, 0, 0, '', 0, 0, 2, 'alipay', 0,
  CONCAT('T-ORPHAN-', k.seq), 3, 1, '', NULL, 1, '2023-03-01 09:00:00', '2023-03-01 09:00:00'
FROM seq_1_to_3 k;

INSERT INTO apple_iap_transactions (id, user_id, original_transaction_id, transaction_id,
  product_id, purchase_at, revocation_at, jws_hash, created_at, updated_at)
VALUES (@bench_users * 2 + 1, 0, '1999999', '1999999', 'com.example.vpn.monthly',
  '2023-03-02 10:00:00', NULL, '', '2023-03-02 10:00:00', '2023-03-02 10:00:00');

INSERT INTO system_logs (id, type, date, object_id, content, created_at)
SELECT @bench_users * 4 + k.seq, 6, '2023-03-03', 0, '{"job":"cleanup"}', '2023-03-03 12:00:00'
FROM seq_1_to_5 k;

-- The catalogue, copied whole by the migration.
INSERT INTO subscribe (id, name, language, description, unit_price, unit_time, discount,
  replacement, inventory, traffic, speed_limit, device_limit, quota, new_user_only, nodes,
  node_tags, `show`, sell, sort, deduction_ratio, allow_deduction, reset_cycle, renewal_reset,
  show_original_price, created_at, updated_at)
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
FROM seq_1_to_20 k;

INSERT INTO payment (id, name, platform, icon, domain, config, description, fee_mode,
  fee_percent, fee_amount, enable, token)
SELECT k.seq,
  ELT(k.seq, '余额支付', '支付宝', 'Stripe', 'Apple IAP', 'PayPal'),
  ELT(k.seq, 'balance', 'alipay_f2f', 'stripe', 'apple_iap', 'paypal'),
  CONCAT('https://cdn.example.com/pay/', k.seq, '.svg'),
  'pay.example.com',
  CONCAT('{"app_id":"', MD5(CONCAT('app', k.seq)), '","sandbox":false}'),
  CONCAT('Payment method ', k.seq),
  k.seq % 3, 100 * (k.seq % 3), 30 * (k.seq % 2), 1, LEFT(MD5(CONCAT('paytoken', k.seq)), 12)
FROM seq_1_to_5 k;

INSERT INTO `system` (id, category, `key`, value, type, `desc`, created_at, updated_at)
SELECT k.seq,
  ELT(1 + k.seq % 6, 'site', 'register', 'invite', 'subscribe', 'currency', 'verify'),
  CONCAT('Setting', k.seq),
  IF(k.seq % 4 = 0, 'true', CONCAT('value-', MD5(CONCAT('setting', k.seq)))),
  IF(k.seq % 4 = 0, 'bool', 'string'),
  CONCAT('设置 ', k.seq),
  '2022-05-01 10:00:00',
  '2022-05-01 10:00:00' + INTERVAL k.seq HOUR
FROM seq_1_to_200 k;

DROP TEMPORARY TABLE bench_profile;
