-- A few rows that the target holds before the migration, none of them from the source: users
-- and rows hung on them whose ids collide with copied ones (so a run without -clean fails
-- on them), a family group, and catalogue rows that the source's catalogue replaces. Every
-- user row is marked in its remark, so that what is left of it afterwards can be found.
-- Statements are separated by a semicolon at a line end, and no comment holds one.

INSERT INTO `user` (id, password, algo, salt, avatar, balance, refer_code, referer_id,
  commission, referral_percentage, only_first_purchase, gift_amount, enable, is_admin,
  enable_balance_notify, enable_login_notify, enable_subscribe_notify, enable_trade_notify,
  last_login_time, member_status, remark, created_at, updated_at, deleted_at)
SELECT k.seq, MD5(CONCAT('target', k.seq)), 'bcrypt', '', '', 0, CONCAT('TGT', k.seq), 0, 0, 0,
  NULL, 0, 1, k.seq = 1, NULL, NULL, NULL, NULL, NULL, 0, 'target-only',
  '2024-05-01 09:00:00', '2024-05-01 09:00:00', NULL
FROM seq_1_to_5 k;

INSERT INTO user_auth_methods (id, user_id, auth_type, auth_identifier, verified, created_at,
  updated_at, deleted_at)
SELECT k.seq, k.seq, 'email', CONCAT('admin', k.seq, '@target.example.com'), 1,
  '2024-05-01 09:00:00', '2024-05-01 09:00:00', NULL
FROM seq_1_to_5 k;

INSERT INTO user_device (id, ip, user_id, user_agent, identifier, short_code, online, enabled,
  created_at, updated_at)
VALUES (1, '192.168.0.9', 1, 'curl/8.5', 'TARGET-DEVICE-1', 'TGT001', 0, 1,
  '2024-05-01 09:00:00', '2024-05-01 09:00:00');

INSERT INTO `order` (id, parent_id, user_id, subscription_user_id, order_no, type, quantity,
  price, amount, gift_amount, discount, coupon, coupon_discount, commission, payment_id, method,
  fee_amount, trade_no, status, subscribe_id, subscribe_token, app_account_token, is_new,
  created_at, updated_at)
SELECT k.seq, 0, k.seq, k.seq, CONCAT('TARGET', k.seq), 1, 1, 100, 100, 0, 0, '', 0, 0, 1,
  'balance', 0, '', 3, 99, '', NULL, 1, '2024-05-02 09:00:00', '2024-05-02 09:00:00'
FROM seq_1_to_3 k;

INSERT INTO user_family (id, owner_user_id, max_members, status, created_at, updated_at,
  deleted_at)
VALUES (1, 1, 3, 1, '2024-05-03 09:00:00', '2024-05-03 09:00:00', NULL);

INSERT INTO user_family_member (id, family_id, user_id, role, status, join_source, joined_at,
  left_at, created_at, updated_at, deleted_at)
VALUES (1, 1, 1, 1, 1, 'target-only', '2024-05-03 09:00:00', NULL, '2024-05-03 09:00:00',
  '2024-05-03 09:00:00', NULL);

INSERT INTO subscribe (id, name, language, description, unit_price, unit_time, discount,
  replacement, inventory, traffic, speed_limit, device_limit, quota, new_user_only, nodes,
  node_tags, `show`, sell, sort, deduction_ratio, allow_deduction, reset_cycle, renewal_reset,
  show_original_price, created_at, updated_at)
VALUES (99, 'target-only plan', 'en', '', 100, 'Month', '', 0, -1, 1, 0, 1, 0, 0, '', '', 1, 1,
  99, 0, 0, 0, 0, 0, '2024-05-01 09:00:00', '2024-05-01 09:00:00');

INSERT INTO payment (id, name, platform, icon, domain, config, description, fee_mode,
  fee_percent, fee_amount, enable, token)
VALUES (99, 'target-only payment', 'balance', '', '', '{}', '', 0, 0, 0, 1, '');

INSERT INTO `system` (id, category, `key`, value, type, `desc`, created_at, updated_at)
VALUES (99, 'site', 'TargetOnly', 'true', 'bool', 'target-only setting', '2024-05-01 09:00:00',
  '2024-05-01 09:00:00');
