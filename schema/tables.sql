-- The twelve tables that the migration reads and writes, as both databases are expected to
-- hold them. Every non-key column is NULL-able with a NULL default, so that rows with NULLs
-- can be set up. Statements are separated by a semicolon at a line end, and no comment holds one.

CREATE TABLE `user` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `password` varchar(255) NULL DEFAULT NULL,
  `algo` varchar(255) NULL DEFAULT NULL,
  `salt` varchar(255) NULL DEFAULT NULL,
  `avatar` varchar(255) NULL DEFAULT NULL,
  `balance` int NULL DEFAULT NULL,
  `refer_code` varchar(255) NULL DEFAULT NULL,
  `referer_id` bigint NULL DEFAULT NULL,
  `commission` int NULL DEFAULT NULL,
  `referral_percentage` int NULL DEFAULT NULL,
  `only_first_purchase` tinyint(1) NULL DEFAULT NULL,
  `gift_amount` int NULL DEFAULT NULL,
  `enable` tinyint(1) NULL DEFAULT NULL,
  `is_admin` tinyint(1) NULL DEFAULT NULL,
  `enable_balance_notify` tinyint(1) NULL DEFAULT NULL,
  `enable_login_notify` tinyint(1) NULL DEFAULT NULL,
  `enable_subscribe_notify` tinyint(1) NULL DEFAULT NULL,
  `enable_trade_notify` tinyint(1) NULL DEFAULT NULL,
  `last_login_time` DATETIME(3) NULL DEFAULT NULL,
  `member_status` int NULL DEFAULT NULL,
  `remark` text NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  `deleted_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_user_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `user_auth_methods` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` bigint NULL DEFAULT NULL,
  `auth_type` varchar(50) NULL DEFAULT NULL,
  `auth_identifier` varchar(255) NULL DEFAULT NULL,
  `verified` tinyint(1) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  `deleted_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_user_auth_methods_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `user_device` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `ip` varchar(255) NULL DEFAULT NULL,
  `user_id` bigint NULL DEFAULT NULL,
  `user_agent` text NULL DEFAULT NULL,
  `identifier` varchar(255) NULL DEFAULT NULL,
  `short_code` varchar(50) NULL DEFAULT NULL,
  `online` tinyint(1) NULL DEFAULT NULL,
  `enabled` tinyint(1) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `user_subscribe` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` bigint NULL DEFAULT NULL,
  `order_id` bigint NULL DEFAULT NULL,
  `subscribe_id` bigint NULL DEFAULT NULL,
  `start_time` bigint NULL DEFAULT NULL,
  `expire_time` bigint NULL DEFAULT NULL,
  `finished_at` bigint NULL DEFAULT NULL,
  `traffic` bigint NULL DEFAULT NULL,
  `download` bigint NULL DEFAULT NULL,
  `upload` bigint NULL DEFAULT NULL,
  `token` varchar(255) NULL DEFAULT NULL,
  `uuid` varchar(255) NULL DEFAULT NULL,
  `status` tinyint(1) NULL DEFAULT NULL,
  `note` text NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `order` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `parent_id` bigint NULL DEFAULT NULL,
  `user_id` bigint NULL DEFAULT NULL,
  `subscription_user_id` bigint NULL DEFAULT NULL,
  `order_no` varchar(255) NULL DEFAULT NULL,
  `type` tinyint(1) NULL DEFAULT NULL,
  `quantity` bigint NULL DEFAULT NULL,
  `price` int NULL DEFAULT NULL,
  `amount` int NULL DEFAULT NULL,
  `gift_amount` int NULL DEFAULT NULL,
  `discount` int NULL DEFAULT NULL,
  `coupon` varchar(255) NULL DEFAULT NULL,
  `coupon_discount` int NULL DEFAULT NULL,
  `commission` int NULL DEFAULT NULL,
  `payment_id` bigint NULL DEFAULT NULL,
  `method` varchar(255) NULL DEFAULT NULL,
  `fee_amount` int NULL DEFAULT NULL,
  `trade_no` varchar(255) NULL DEFAULT NULL,
  `status` tinyint(1) NULL DEFAULT NULL,
  `subscribe_id` bigint NULL DEFAULT NULL,
  `subscribe_token` varchar(255) NULL DEFAULT NULL,
  `app_account_token` varchar(36) NULL DEFAULT NULL,
  `is_new` tinyint(1) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `apple_iap_transactions` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` bigint NULL DEFAULT NULL,
  `original_transaction_id` varchar(255) NULL DEFAULT NULL,
  `transaction_id` varchar(255) NULL DEFAULT NULL,
  `product_id` varchar(255) NULL DEFAULT NULL,
  `purchase_at` DATETIME(3) NULL DEFAULT NULL,
  `revocation_at` DATETIME(3) NULL DEFAULT NULL,
  `jws_hash` varchar(255) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `system_logs` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `type` tinyint(1) NULL DEFAULT NULL,
  `date` varchar(20) NULL DEFAULT NULL,
  `object_id` bigint NULL DEFAULT NULL,
  `content` text NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `subscribe` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` varchar(255) NULL DEFAULT NULL,
  `language` varchar(255) NULL DEFAULT NULL,
  `description` text NULL DEFAULT NULL,
  `unit_price` int NULL DEFAULT NULL,
  `unit_time` varchar(255) NULL DEFAULT NULL,
  `discount` text NULL DEFAULT NULL,
  `replacement` int NULL DEFAULT NULL,
  `inventory` int NULL DEFAULT NULL,
  `traffic` int NULL DEFAULT NULL,
  `speed_limit` int NULL DEFAULT NULL,
  `device_limit` int NULL DEFAULT NULL,
  `quota` int NULL DEFAULT NULL,
  `new_user_only` tinyint(1) NULL DEFAULT NULL,
  `nodes` varchar(255) NULL DEFAULT NULL,
  `node_tags` varchar(255) NULL DEFAULT NULL,
  `show` tinyint(1) NULL DEFAULT NULL,
  `sell` tinyint(1) NULL DEFAULT NULL,
  `sort` int NULL DEFAULT NULL,
  `deduction_ratio` int NULL DEFAULT NULL,
  `allow_deduction` tinyint(1) NULL DEFAULT NULL,
  `reset_cycle` int NULL DEFAULT NULL,
  `renewal_reset` tinyint(1) NULL DEFAULT NULL,
  `show_original_price` tinyint(1) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `payment` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `name` varchar(100) NULL DEFAULT NULL,
  `platform` varchar(100) NULL DEFAULT NULL,
  `icon` varchar(255) NULL DEFAULT NULL,
  `domain` varchar(255) NULL DEFAULT NULL,
  `config` text NULL DEFAULT NULL,
  `description` text NULL DEFAULT NULL,
  `fee_mode` tinyint(1) NULL DEFAULT NULL,
  `fee_percent` int NULL DEFAULT NULL,
  `fee_amount` int NULL DEFAULT NULL,
  `enable` tinyint(1) NULL DEFAULT NULL,
  `token` varchar(255) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `system` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `category` varchar(100) NULL DEFAULT NULL,
  `key` varchar(100) NULL DEFAULT NULL,
  `value` text NULL DEFAULT NULL,
  `type` varchar(50) NULL DEFAULT NULL,
  `desc` text NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `user_family` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `owner_user_id` bigint NULL DEFAULT NULL,
  `max_members` bigint NULL DEFAULT NULL,
  `status` tinyint(1) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  `deleted_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_user_family_owner_user_id` (`owner_user_id`),
  KEY `idx_user_family_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE `user_family_member` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `family_id` bigint NULL DEFAULT NULL,
  `user_id` bigint NULL DEFAULT NULL,
  `role` tinyint(1) NULL DEFAULT NULL,
  `status` tinyint(1) NULL DEFAULT NULL,
  `join_source` varchar(32) NULL DEFAULT NULL,
  `joined_at` DATETIME(3) NULL DEFAULT NULL,
  `left_at` DATETIME(3) NULL DEFAULT NULL,
  `created_at` DATETIME(3) NULL DEFAULT NULL,
  `updated_at` DATETIME(3) NULL DEFAULT NULL,
  `deleted_at` DATETIME(3) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_user_family_member_user_id` (`user_id`),
  KEY `idx_user_family_member_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
