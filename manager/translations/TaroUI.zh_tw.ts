<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name>TaroApp</name>
    <message>
        <source>Plume Server</source>
        <translation>Plume Server</translation>
    </message>
    <message>
        <source>Plume Server (Started)</source>
        <translation>Plume Server (已啟動)</translation>
    </message>
    <message>
        <source>Plume Server (Stopped)</source>
        <translation>Plume Server (已停止)</translation>
    </message>
    <message>
        <source>Plume Server (Not Running)</source>
        <translation>Plume Server (未執行)</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>顯示</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隱藏</translation>
    </message>
    <message>
        <source>Start Server</source>
        <translation>啟動伺服器</translation>
    </message>
    <message>
        <source>Stop Server</source>
        <translation>停止伺服器</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>結束</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>伺服器</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>資料夾</translation>
    </message>
    <message>
        <source>Accounts</source>
        <translation>帳戶</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>記錄</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>設定</translation>
    </message>
    <message>
        <source>About</source>
        <translation>關於</translation>
    </message>
    <message>
        <source>Server is Started!</source>
        <translation>伺服器已啟動!</translation>
    </message>
    <message>
        <source>Server is Stopped!</source>
        <translation>伺服器已停止!</translation>
    </message>
    <message>
        <source>Server Fails to Start!</source>
        <translation>伺服器啟動失敗!</translation>
    </message>
    <message>
        <source>Server is Still Running!</source>
        <translation>伺服器仍在執行!</translation>
    </message>
</context>
</TS>
