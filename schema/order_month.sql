-- The month tables of the order database (section mysql_log), one set per month: {YYMM} stands
-- for the two-digit year and month. Made by the month-table helper and the pay-month-tables
-- command ahead of each month.

-- One order: inserted at status 0 by order placement, moved to 1 by the confirmation, to 2 after
-- delivery. Every column that placement does not write has a default and no NULL, except `from`
-- and `from_type` (nullable texts). `confirm_token` is the mark of the confirmation that moved the
-- row to 1, written by that update, so a confirmation whose update lost its answer can tell by
-- reading the row whether its own update is the one that applied. `updatetime` is the moment the
-- order was paid (written by the same update); the stale-order sweep ages paid rows by it.
CREATE TABLE IF NOT EXISTS `pay_{YYMM}` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `status` INT NOT NULL DEFAULT 0,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `response` BIGINT NOT NULL DEFAULT 0,
  `starttime` VARCHAR(19) NOT NULL DEFAULT '',
  `endtime` VARCHAR(19) NOT NULL DEFAULT '',
  `updatetime` VARCHAR(19) NOT NULL DEFAULT '',
  `date` VARCHAR(10) NOT NULL DEFAULT '',
  `money` BIGINT NOT NULL DEFAULT 0,
  `dataid` BIGINT NOT NULL DEFAULT 0,
  `data_value` BIGINT NOT NULL DEFAULT 0,
  `before` VARCHAR(255) NOT NULL DEFAULT '',
  `after` VARCHAR(255) NOT NULL DEFAULT '',
  `type` VARCHAR(32) NOT NULL DEFAULT '',
  `order_id` VARCHAR(32) NOT NULL,
  `transaction_id` VARCHAR(128) NOT NULL DEFAULT '',
  `platform` BIGINT NOT NULL DEFAULT 0,
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `app_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(32) NOT NULL DEFAULT '',
  `version` VARCHAR(32) NOT NULL DEFAULT '',
  `game_id` BIGINT NOT NULL DEFAULT 0,
  `room_id` BIGINT NOT NULL DEFAULT 0,
  `is_debug` BIGINT NOT NULL DEFAULT 0,
  `attr` BIGINT NOT NULL DEFAULT 0,
  `devicecode` VARCHAR(128) NOT NULL DEFAULT '',
  `goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `goodsname` VARCHAR(128) NOT NULL DEFAULT '',
  `source` VARCHAR(64) NOT NULL DEFAULT '',
  `data` TEXT NOT NULL,
  `vip_level` BIGINT NOT NULL DEFAULT 0,
  `vip_prop` TEXT NOT NULL,
  `prop` TEXT NOT NULL,
  `order_api_version` VARCHAR(16) NOT NULL DEFAULT '',
  `callback_api_version` VARCHAR(16) NOT NULL DEFAULT '',
  `confirm_token` VARCHAR(32) NOT NULL DEFAULT '',
  `pay_stage` BIGINT NOT NULL DEFAULT 0,
  `task_hlv` BIGINT NOT NULL DEFAULT 0,
  `roomtype` BIGINT NOT NULL DEFAULT 0,
  `ip` VARCHAR(64) NOT NULL DEFAULT '',
  `from` VARCHAR(64) NULL DEFAULT NULL,
  `version_grade` BIGINT NOT NULL DEFAULT 0,
  `from_type` VARCHAR(32) NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_order_id` (`order_id`),
  KEY `idx_userid_date_status` (`userid`, `date`, `status`),
  KEY `idx_starttime` (`starttime`),
  KEY `idx_transaction_id` (`transaction_id`),
  KEY `idx_app_channel` (`app_id`, `channel_id`),
  KEY `idx_status_updatetime` (`status`, `updatetime`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- An order table made before `confirm_token` existed (or by a deployment's own DDL) gets it: the
-- month-table helper and start-up run this for tables that lack the column.
ALTER TABLE `pay_{YYMM}` ADD COLUMN IF NOT EXISTS `confirm_token` VARCHAR(32) NOT NULL DEFAULT '';

-- A diamond exchange carried by an order: 0 created, 1 claimed, 2 diamonds taken, 3 goods given.
CREATE TABLE IF NOT EXISTS `pay_diamond_{YYMM}` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `product_id` BIGINT NOT NULL DEFAULT 0,
  `app_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(32) NOT NULL DEFAULT '',
  `order_id` VARCHAR(32) NOT NULL,
  `date` VARCHAR(10) NOT NULL DEFAULT '',
  `status` INT NOT NULL DEFAULT 0,
  `starttime` VARCHAR(19) NOT NULL DEFAULT '',
  `endtime` VARCHAR(19) NOT NULL DEFAULT '',
  `before` BIGINT NOT NULL DEFAULT 0,
  `after` BIGINT NOT NULL DEFAULT 0,
  `target_goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `prop` TEXT NOT NULL,
  `data_value` BIGINT NOT NULL DEFAULT 0,
  `user_id` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_order_id_status` (`order_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per paid order with the buyer's ID card; summed per card (or user) and day or month.
CREATE TABLE IF NOT EXISTS `idcard_for_recharge_{YYMM}` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `idcard` VARCHAR(32) NOT NULL DEFAULT '',
  `date` VARCHAR(10) NOT NULL DEFAULT '',
  `order_id` VARCHAR(32) NOT NULL DEFAULT '',
  `money` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_idcard_date` (`idcard`, `date`),
  KEY `idx_userid_date` (`userid`, `date`),
  KEY `idx_order_id` (`order_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
