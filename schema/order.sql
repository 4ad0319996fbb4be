-- The order database (section mysql_log) besides its month tables (order_month.sql).

-- A user's first fishing recharge: one row per user, then only `data` changes.
CREATE TABLE IF NOT EXISTS `first_recharge_fish` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL,
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  `data` TEXT NOT NULL,
  `time` VARCHAR(19) NOT NULL DEFAULT '',
  `money` BIGINT NOT NULL DEFAULT 0,
  `order_id` VARCHAR(32) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_userid` (`userid`),
  KEY `idx_userid_order_id` (`userid`, `order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A delivery that failed after payment, with the reason. `endtime` is often empty text.
CREATE TABLE IF NOT EXISTS `prop_fail` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL DEFAULT 0,
  `order_id` VARCHAR(32) NOT NULL DEFAULT '',
  `fail_msg` TEXT NOT NULL,
  `starttime` VARCHAR(19) NOT NULL DEFAULT '',
  `endtime` VARCHAR(19) NOT NULL DEFAULT '',
  `goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `goodsname` VARCHAR(128) NOT NULL DEFAULT '',
  `money` BIGINT NOT NULL DEFAULT 0,
  `status` INT NOT NULL DEFAULT 0,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_order_id` (`order_id`),
  KEY `idx_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
