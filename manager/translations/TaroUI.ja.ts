<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP">
<context>
    <name>TaroApp</name>
    <message>
        <source>Plume Server</source>
        <translation>Plume Server</translation>
    </message>
    <message>
        <source>Plume Server (Started)</source>
        <translation>Plume Server (開始済み)</translation>
    </message>
    <message>
        <source>Plume Server (Stopped)</source>
        <translation>Plume Server (停止中)</translation>
    </message>
    <message>
        <source>Plume Server (Not Running)</source>
        <translation>Plume Server (未実行)</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>表示</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隠す</translation>
    </message>
    <message>
        <source>Start Server</source>
        <translation>サーバーを開始</translation>
    </message>
    <message>
        <source>Stop Server</source>
        <translation>サーバーを停止</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>終了</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>サーバー</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>フォルダー</translation>
    </message>
    <message>
        <source>Accounts</source>
        <translation>アカウント</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>ログ</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>設定</translation>
    </message>
    <message>
        <source>About</source>
        <translation>情報</translation>
    </message>
    <message>
        <source>Server is Started!</source>
        <translation>サーバーを開始しました!</translation>
    </message>
    <message>
        <source>Server is Stopped!</source>
        <translation>サーバーを停止しました!</translation>
    </message>
    <message>
        <source>Server Fails to Start!</source>
        <translation>サーバーを開始できません!</translation>
    </message>
    <message>
        <source>Server is Still Running!</source>
        <translation>サーバーは実行中です!</translation>
    </message>
</context>
</TS>
