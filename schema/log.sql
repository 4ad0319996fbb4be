-- The database "log" on the server of section mysql_log: activity state and card-counter grants.

-- Jackpot totals: one row per user, day and activity (the `id` of its switch record); the unique
-- key lets every instance add to the row in one statement.
CREATE TABLE IF NOT EXISTS `active_rank` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `money` BIGINT NOT NULL DEFAULT 0,
  `date` VARCHAR(10) NOT NULL DEFAULT '',
  `activeid` VARCHAR(64) NOT NULL DEFAULT '',
  `time` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_userid_date_activeid` (`userid`, `date`, `activeid`),
  KEY `idx_date_activeid_money` (`date`, `activeid`, `money`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The daily treasure link of a user. A new row is inserted with only `userid`: every other
-- column takes its default here.
CREATE TABLE IF NOT EXISTS `pay_precious_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `multiple` BIGINT NOT NULL DEFAULT 0,
  `count` BIGINT NOT NULL DEFAULT 0,
  `date` VARCHAR(10) NULL DEFAULT NULL,
  `locked` BIGINT NOT NULL DEFAULT 0,
  `locked_date` VARCHAR(19) NULL DEFAULT NULL,
  `use_surprised` BIGINT NOT NULL DEFAULT 0,
  `update_time` VARCHAR(19) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Lucky-wheel entitlements: one row per entitling order, status 0 unused, 1 used.
CREATE TABLE IF NOT EXISTS `turnplate_check_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `order_id` VARCHAR(32) NOT NULL DEFAULT '',
  `goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `date` VARCHAR(19) NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_userid_order_goodstag` (`userid`, `order_id`, `goodstag`),
  KEY `idx_order_id_status` (`order_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A wheel order and the order that entitled it.
CREATE TABLE IF NOT EXISTS `turnplate_relation_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `order_id` VARCHAR(32) NOT NULL DEFAULT '',
  `before_order_id` VARCHAR(32) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_userid_order_id` (`userid`, `order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Card-counter grants, inserted with INSERT IGNORE: a grant that repeats a user's expiry time is
-- a duplicate and is dropped.
CREATE TABLE IF NOT EXISTS `memory_card` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `app_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  `sum` BIGINT NOT NULL DEFAULT 0,
  `time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `type` VARCHAR(32) NOT NULL DEFAULT '',
  `expiry_time` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_userid_expiry_time` (`userid`, `expiry_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
